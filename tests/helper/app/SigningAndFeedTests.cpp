/*
 * Checks the strings built from the signing constants: the update feed address and the identities
 * and code requirements of the app and its helper. Expected values are written out in full, so a
 * changed constant or joining rule shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "helper/app/SigningRequirements.h"
#include "helper/app/UpdateFeed.h"
#include "helper/wire/FanControlIdentifiers.h"

using namespace oxmere::helper;

namespace {

// A slash at the end of the base must not be doubled, and a query must stay behind the appended
// path, as in the last case, where ?channel=x ends up after latest.json.
TEST(FanControlIPCTest, UpdateFeedAppendsOneComponent) {
  const struct {
    const char* base;
    bool betas;
    const char* url;
  } cases[] = {
      {"https://example.org/feed/", false, "https://example.org/feed/releases/latest.json"},
      {"https://example.org/feed", true, "https://example.org/feed/releases/index.json"},
      {"https://example.org", false, "https://example.org/releases/latest.json"},
      {"https://example.org/feed?channel=x", false,
       "https://example.org/feed/releases/latest.json?channel=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(BrindleSigning::updateFeedURL(c.betas, c.base), c.url) << c.base;
  EXPECT_TRUE(BrindleSigning::updateFeedBase.starts_with("https://"));
  EXPECT_TRUE(BrindleSigning::updateFeedURL(false).ends_with("/releases/latest.json"));
  EXPECT_TRUE(BrindleSigning::updateFeedURL(true).ends_with("/releases/index.json"));
  // The built-in base must join without a doubled slash too.
  EXPECT_EQ(BrindleSigning::updateFeedURL(true).find("//releases"), std::string::npos);
}

// The two requirements differ just in their identifier, so neither program satisfies the one meant
// for the other.
TEST(FanControlIdentifiersTest, IdentitiesAreDerivedFromTheSigningConstants) {
  EXPECT_EQ(FanControlIdentifiers::teamID(), "K7P3QZ9W2M");
  EXPECT_EQ(FanControlIdentifiers::appBundleID(), "fr.brindlecraft.perlwick");
  EXPECT_EQ(FanControlIdentifiers::helperID(), "fr.brindlecraft.perlwick.fan-control");
  EXPECT_EQ(FanControlIdentifiers::plistName(), "fr.brindlecraft.perlwick.fan-control.plist");
  EXPECT_EQ(FanControlIdentifiers::appCodeRequirement(),
            "anchor apple generic and certificate leaf[subject.OU] = \"K7P3QZ9W2M\" and identifier "
            "\"fr.brindlecraft.perlwick\"");
  EXPECT_EQ(FanControlIdentifiers::helperCodeRequirement(),
            "anchor apple generic and certificate leaf[subject.OU] = \"K7P3QZ9W2M\" and identifier "
            "\"fr.brindlecraft.perlwick.fan-control\"");
}

}  // namespace
