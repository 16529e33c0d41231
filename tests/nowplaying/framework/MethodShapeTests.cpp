#include <gtest/gtest.h>

#include "nowplaying/framework/MethodShape.h"
#include "platform/objc/PropertyList.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace objc = platform::objc;

namespace {

// The encodings are what a run time reports; each signature is the library's own.
TEST(MethodShape, EachSignatureAcceptsOnlyItsShape) {
  struct Case {
    const char* encoding;
    mr::Signature expected;
    bool matches;
  };
  const Case cases[] = {
      // Offsets do not count for kinds, but every kind does.
      {"v24@0:8@16", mr::method::setClient, true},
      {"v20@0:8i16", mr::method::setClient, false},
      {"@16@0:8", mr::method::localPlayerPath, true},
      {"@24@0:8@16", mr::method::localPlayerPath, false},
      {"B16@0:8", mr::method::isSystemMediaApplication, true},
      {"c16@0:8", mr::method::isSystemMediaApplication, false},
      // The queue request's setters are compared as reported, offsets included.
      {"v20@0:8B16", mr::method::setIncludeMetadata, true},
      {"v24@0:8B16", mr::method::setIncludeMetadata, false},
      {"v24@0:8d16", mr::method::setIncludeInfo, false},
      {"v24@0:8d16", mr::method::setArtworkWidth, true},
      {"v20@0:8B16", mr::method::setArtworkHeight, false},
      // The range maker only has to take a range somewhere.
      {"@32@0:8{_NSRange=QQ}16", mr::method::defaultPlaybackQueueRequestWithRange, true},
      {"@24@0:8Q16", mr::method::defaultPlaybackQueueRequestWithRange, false},
      {"", mr::method::copy, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mr::hasShape(c.encoding, c.expected), c.matches) << c.encoding << " as " << c.expected.selector;
  }
}

// A class of this test whose methods' reported encodings the test changes.
objc::Class* probeClass() {
  static objc::Class* cls = [] {
    auto* c = objc::Class::define("MethodShapeProbe", objc::Class::root());
    const auto nothing = [](objc::NSObject*, objc::SEL,
                            std::span<const objc::Argument>) -> objc::ReturnValue { return {}; };
    c->addMethod(objc::Class::Scope::Instance, "setClient:", {objc::TypeKind::Void, {objc::TypeKind::Object}},
                 nothing);
    c->addMethod(objc::Class::Scope::ClassMethod, "localPlayerPath", {objc::TypeKind::Object, {}}, nothing);
    return c;
  }();
  return cls;
}

TEST(MethodShape, LookupsTreatAMethodOfAnotherShapeAsMissing) {
  auto* cls = probeClass();
  auto probe = cls->allocate();
  EXPECT_TRUE(mr::respondsWith(probe.get(), mr::method::setClient));
  EXPECT_NE(mr::instanceMethod(cls, mr::method::setClient), nullptr);
  EXPECT_NE(mr::classMethod(cls, mr::method::localPlayerPath), nullptr);

  // Instance and class methods are not interchangeable.
  EXPECT_EQ(mr::classMethod(cls, mr::method::setClient), nullptr);
  EXPECT_EQ(mr::instanceMethod(cls, mr::method::localPlayerPath), nullptr);
  EXPECT_FALSE(mr::respondsWith(probe.get(), mr::method::setPlayer));
  EXPECT_FALSE(mr::respondsWith(nullptr, mr::method::setClient));
  EXPECT_EQ(mr::classMethod(nullptr, mr::method::localPlayerPath), nullptr);

  cls->setTypeEncoding(objc::Class::Scope::Instance, "setClient:", "v20@0:8i16");
  EXPECT_FALSE(mr::respondsWith(probe.get(), mr::method::setClient));
  EXPECT_EQ(mr::instanceMethod(cls, mr::method::setClient), nullptr);
  cls->setTypeEncoding(objc::Class::Scope::Instance, "setClient:", "v24@0:8@16");
}

}  // namespace
