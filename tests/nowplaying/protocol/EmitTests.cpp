/*
 * Checks how a JSON object becomes one line of text and how that line reaches standard output. The
 * first tests compare encoded text directly, including Base64 entries that are merged in beside
 * the object. The others send objects through emit(), which shares one writer across the process,
 * and compare what a capture of standard output received. A capture must exist before the first
 * emit() and be finished before its text is judged. Between them they cover large lines, several
 * threads, a non-blocking descriptor and a pipe without a reader.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nowplaying/protocol/Emit.h"
#include "platform/foundation/Base64.h"
#include "tests/support/StdoutCapture.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace {

using nlohmann::json;
using testsupport::StdoutCapture;

// The library's output as the exports set it up: lines to the process's standard
// output, one writer for the whole process.
void emit(const json& object, std::span<const Base64Entry> base64 = {}) {
  // A function-local static is initialised once even if several threads arrive together, as they
  // do in the concurrency test. It is not deleted, so it stays usable until the process ends. The
  // tests redirect it by changing what STDOUT_FILENO refers to.
  static auto* const output = new DescriptorOutput(STDOUT_FILENO);
  output->write(object, base64);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Splits at line feeds and drops them: "a\nb\n" gives "a" and "b", with start ending at 4, the
// text's size. Anything after the last line feed is reported as a cut line. ASSERT would not
// compile here, since the function returns a value.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "output ends inside a line";
  return result;
}

// A non-finite number directly under the root is dropped with its key; deeper down it turns the
// whole reply into the error object. The JSON library on its own would write such a number as
// null. Keys come out sorted because the library's default object is an ordered map, and a root
// that is not an object is an error.
TEST(EncodedReplyTest, FollowsTheEncodingRules) {
  const struct {
    const char* name;
    json object;
    std::string expected;
  } table[] = {
      {"empty object", json::object(), "{}"},
      {"plain values",
       {{"s", "a"}, {"i", -3}, {"u", 7u}, {"b", true}, {"f", 0.5}, {"n", nullptr}},
       R"({"b":true,"f":0.5,"i":-3,"n":null,"s":"a","u":7})"},
      {"top-level NaN dropped", {{"a", 1}, {"b", kNaN}}, R"({"a":1})"},
      {"top-level infinities dropped", {{"b", kInfinity}, {"c", -kInfinity}, {"d", false}}, R"({"d":false})"},
      {"NaN in nested array", {{"a", 1}, {"b", json::array({1, kNaN})}}, R"({"error":"json"})"},
      {"infinity in nested object", {{"a", {{"b", kInfinity}}}}, R"({"error":"json"})"},
      {"deeply nested NaN",
       {{"a", json::array({json::object({{"b", json::array({kNaN})}})})}},
       R"({"error":"json"})"},
      {"line feed escaped", {{"title", "one\ntwo\r"}}, R"({"title":"one\ntwo\r"})"},
      {"invalid UTF-8", {{"title", "\xff\xfe"}}, R"({"error":"json"})"},
      {"binary value", {{"data", json::binary({1, 2, 3})}}, R"({"error":"json"})"},
      {"array", json::array({1, 2}), R"({"error":"json"})"},
      {"string", "text", R"({"error":"json"})"},
      {"null", nullptr, R"({"error":"json"})"},
      {"number", kNaN, R"({"error":"json"})"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(encodedReply(row.object), row.expected) << row.name;
  }
}

// The size is the seed, so a given size yields the same bytes on each run and a failure can be
// repeated.
std::vector<uint8_t> randomBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(static_cast<unsigned>(size));
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// A Base64 entry must give exactly the text of the object holding the Base64 string
// under that key: same key order, same separators, same dropping and error rules.
TEST(EncodedReplyTest, Base64EntriesReadLikeTheObjectHoldingTheirText) {
  // Lengths 1, 2 and 3 end a Base64 text with two, one and no padding characters. 1000 bytes add
  // many full groups before a remainder of one.
  const auto one = randomBytes(1), two = randomBytes(2), three = randomBytes(3), many = randomBytes(1000);
  const std::vector<uint8_t> none;
  // Entries need not be given in key order, and one may replace a member of the same name. Order
  // follows the raw keys, not their escaped text: "k", then "k\n", then "k\"", as a line feed
  // (0x0A) sorts before a quote (0x22). Sorting the escaped forms would swap the last two, since n
  // sorts after the quote.
  const struct {
    const char* name;
    json object;
    std::vector<Base64Entry> entries;
  } table[] = {
      {"only entry", json::object(), {{"artworkBase64", many}}},
      {"first key", {{"title", "T"}, {"pid", 5}}, {{"artworkBase64", three}}},
      {"middle key", {{"a", 1}, {"z", 2}}, {{"m", two}}},
      {"last key", {{"a", 1}, {"b", json::array({1, 2})}}, {{"zz", one}}},
      {"two entries around members", {{"b", 1}, {"d", 2}}, {{"e", two}, {"a", one}}},
      {"replaces a member", {{"artworkBase64", "old"}, {"x", 1}}, {{"artworkBase64", three}}},
      {"empty bytes", {{"x", 1}}, {{"y", none}}},
      {"escaped key order", {{"k\"", 1}, {"k", 2}}, {{"k\n", one}}},
      {"non-finite member dropped", {{"rate", kNaN}, {"x", 1}}, {{"a", many}}},
      {"no entries", {{"x", 1}}, {}},
  };
  for (const auto& row : table) {
    // Works on a copy in which the entries are ordinary string members, so the plain encoding of
    // that copy becomes the reference.
    json expected = row.object;
    for (const auto& entry : row.entries)
      expected[std::string(entry.key)] = platform::foundation::Base64::encode(entry.bytes);
    EXPECT_EQ(encodedReply(row.object, row.entries), encodedReply(expected)) << row.name;
  }
  // A valid entry does not rescue a bad object: the error text replaces the whole reply, entry
  // included.
  EXPECT_EQ(encodedReply({{"bad", json::array({kNaN})}}, std::vector<Base64Entry>{{"a", one}}),
            R"({"error":"json"})");
  EXPECT_EQ(encodedReply(json::array(), std::vector<Base64Entry>{{"a", one}}), R"({"error":"json"})");
}

// An independent encoder (coreutils) checks a line carrying a large picture, with a
// length that leaves a partial group at the end.
TEST(EmitTest, LargeArtworkLineMatchesCoreutilsBase64) {
  // 3145730 bytes are 1048576 groups of three with two bytes left over, so the text ends in one
  // padding character.
  const auto artwork = randomBytes((3u << 20) + 2);
  // A writable array, because mkstemp replaces the six X characters in place with the name it
  // created.
  char path[] = "/tmp/emit-artwork-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, artwork.data(), artwork.size()), static_cast<ssize_t>(artwork.size()));
  ::close(fd);
  std::string reference;
  {
    // The option -w0 turns off line wrapping, which would otherwise put line feeds into the
    // reference.
    FILE* coreutils = ::popen((std::string("base64 -w0 ") + path).c_str(), "r");
    ASSERT_NE(coreutils, nullptr);
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, coreutils)) > 0) reference.append(buffer, n);
    // A zero exit status shows that the tool completed, so a truncated reference is not mistaken
    // for a bad encoding.
    ASSERT_EQ(::pclose(coreutils), 0);
  }
  ::unlink(path);
  // Rounds up to whole groups: (3145730 + 2) / 3 is 1048577, times 4 gives 4194308 characters.
  ASSERT_EQ(reference.size(), (artwork.size() + 2) / 3 * 4);

  StdoutCapture capture;
  emit({{"title", "T"}, {"isPlaying", true}}, std::vector<Base64Entry>{{"artworkBase64", artwork}});
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of over four million
  // characters.
  EXPECT_TRUE(capture.finish() ==
              R"({"artworkBase64":")" + reference + R"(","isPlaying":true,"title":"T"})" + "\n");
}

TEST(EmitTest, WritesOneCompactLine) {
  StdoutCapture capture;
  emit({{"title", "a\nb"}, {"rate", kNaN}});
  emit(json::object());
  emit({{"list", json::array({kInfinity})}});
  EXPECT_EQ(capture.finish(), "{\"title\":\"a\\nb\"}\n{}\n{\"error\":\"json\"}\n");
}

TEST(EmitTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Sizes well above the pipe's atomic write size expose interleaving.
        emit({{"thread", t},
              {"index", i},
              {"padding", std::string(static_cast<size_t>(1 + (i * 977) % 20000), 'x')}});
      }
    });
  }
  // All writers must be done before the capture is finished, or late lines would miss it.
  for (auto& thread : threads) thread.join();

  // A lost line leaves its pair out, so the set falls short of 8 * 100 = 800.
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines(capture.finish())) {
    // With exceptions turned off, broken text yields a discarded value that is not an object, so
    // the check below reports it with the start of the line.
    const json object = json::parse(line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << line.substr(0, 80);
    seen.emplace(object.at("thread").get<int>(), object.at("index").get<int>());
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
}

TEST(EmitTest, SixteenMebibyteLineArrivesWhole) {
  const std::string payload(16u << 20, 'q');
  StdoutCapture capture;
  emit({{"data", payload}});
  const std::string& text = capture.finish();
  // The 12 extra bytes are the nine of {"data":" and the three of the closing quote, brace and
  // line feed.
  ASSERT_EQ(text.size(), payload.size() + 12);
  EXPECT_EQ(text.compare(0, 9, R"({"data":")"), 0);
  EXPECT_EQ(text.compare(9, payload.size(), payload), 0);
  EXPECT_EQ(text.substr(text.size() - 3), "\"}\n");
}

// One mebibyte is more than a pipe holds by default, so the descriptor refuses part of the line
// until the reader catches up. If the writer gave up there, the total would fall short of both
// lines, which carry 12 bytes besides the payload.
TEST(EmitTest, NonBlockingOutputIsWaitedFor) {
  const std::string payload(1u << 20, 'n');
  StdoutCapture capture(StdoutCapture::Mode::nonBlocking);
  emit({{"data", payload}});
  emit({{"after", 1}});
  const std::string& text = capture.finish();
  EXPECT_EQ(text.size(), payload.size() + 12 + 12);
  EXPECT_EQ(text.substr(text.size() - 12), "{\"after\":1}\n");
}

TEST(EmitTest, ReaderGoneDropsTheLineAndKeepsTheProcess) {
  // Empties the stdio buffer first, so earlier test output reaches the real standard output and
  // not the pipe set up below.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // no reader
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  emit({{"lost", true}});  // would end the process if SIGPIPE got through
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  // A blocked signal stays pending and strikes once it is unblocked. The test therefore checks
  // both that no SIGPIPE is waiting and that the thread's mask does not hold it back.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  // With a null set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the signal mask is restored";

  // The same static writer is used again, which shows that the failed write did not disable it.
  StdoutCapture capture;
  emit({{"after", true}});
  EXPECT_EQ(capture.finish(), "{\"after\":true}\n");
}

}  // namespace
