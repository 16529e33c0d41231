/*
 * Pins the text protocol that carries playback requests as single lines, in both directions, and
 * the framer that cuts a byte stream into those lines. One table pairs accepted lines with their
 * values; it is parsed in one test and encoded and parsed back in another, so reader and writer
 * are held to the same forms. Refusal tests cover the other side: malformed lines give no request,
 * and values outside the rules give no line. The framing tests feed chunks to a framer that keeps
 * unfinished input between calls, so the order of their append calls is part of what they check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nowplaying/protocol/VirivPlaybackCommand.h"
#include "nowplaying/protocol/VirivPlaybackCommandFramer.h"
#include "nowplaying/protocol/VirivPlaybackContext.h"
#include "nowplaying/protocol/VirivPlaybackRequest.h"
#include "nowplaying/protocol/VirivQueueSelection.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/UUID.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace {

using platform::foundation::UUID;
using Command = VirivPlaybackCommand;
using Request = VirivPlaybackRequest;
using Context = VirivPlaybackContext;

const std::string kRequestText = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const std::string kRevisionText = "123E4567-E89B-12D3-A456-426614174000";
// The same UUID as kRevisionText in lower case. Lines carrying it must parse into a value equal to
// kRevision, so case is accepted on input but does not survive into the value.
const std::string kRevisionLower = "123e4567-e89b-12d3-a456-426614174000";
// Globals in one source file are initialised from top to bottom, so the texts must stay above the
// values parsed from them. The dereference also relies on both texts being well formed.
const UUID kRequestID = *UUID::parse(kRequestText);
const UUID kRevision = *UUID::parse(kRevisionText);

// Identifiers travel as Base64 because tokens are split at single spaces: the encoded text holds
// no space, whatever the identifier contains.
std::string b64(const std::string& text) { return platform::foundation::Base64::encode(text); }

// The pid is text, not a number, so that the refusal table can put in values such as "4x", "+" or
// an empty-looking " 1". With the defaults, play("seek 5") gives "play 42 ", the revision, then "
// seek 5".
std::string play(const std::string& command, const std::string& pid = "42") {
  return "play " + pid + " " + kRevisionText + " " + command;
}

// Pairs a transport command with the context that the "play" prefix carries on the wire. The
// revision is fixed; only the pid varies between rows.
Request withContext(Command command, int32_t pid = 42) {
  return Request(std::move(command), Context{pid, kRevision});
}
Request alone(Command command) { return Request(std::move(command), std::nullopt); }

// The argument order differs from the order in the returned braces: offset comes first here,
// because it is what callers vary most, and last in the value. The request ID is fixed to
// kRequestID, the one queuePlay() writes.
VirivQueueSelection queueSelection(int64_t offset = 3, std::string current = "current-item",
                                   std::string item = "next-item", int32_t pid = 42) {
  return {kRequestID, pid, std::move(current), std::move(item), offset};
}

// Takes the two identifiers already encoded, so that a caller can also pass damaged Base64. Offset
// and pid are text for the same reason. On the wire the offset precedes the identifiers.
std::string queuePlay(const std::string& pid, const std::string& offset, const std::string& current,
                      const std::string& item) {
  return "queue-play " + kRequestText + " " + pid + " " + offset + " " + current + " " + item;
}

// Every line form, with the value it must parse into.
struct Accepted {
  std::string line;
  Request expected;
};

// Several lines may share one value: "+020" is read as decimal 20, not as octal 16, "0042" as 42,
// and "1e3" as 1000. The rows also sit on the edges of the accepted ranges: position 0 and 604800,
// pid 2147483647, offset 1 and 20, and an identifier of 512 bytes. One identifier holds two-byte
// UTF-8 characters, so text beyond ASCII must pass.
std::vector<Accepted> acceptedLines() {
  return {
      {play("toggle"), withContext(Command::Toggle{})},
      {play("next"), withContext(Command::Next{})},
      {play("previous"), withContext(Command::Previous{})},
      {play("seek 12.5"), withContext(Command::Seek{12.5})},
      {play("seek 0"), withContext(Command::Seek{0})},
      {play("seek 604800"), withContext(Command::Seek{604800})},
      {play("seek 1e3"), withContext(Command::Seek{1000})},
      {play("seek +7.25"), withContext(Command::Seek{7.25})},
      {play("seek .5"), withContext(Command::Seek{0.5})},
      {play("toggle", "+17"), withContext(Command::Toggle{}, 17)},
      {play("toggle", "2147483647"), withContext(Command::Toggle{}, 2147483647)},
      {"play 42 " + kRevisionLower + " next", withContext(Command::Next{})},
      {"queue " + kRequestText, alone(Command::Queue{kRequestID})},
      {"queue 6f9619ff-8b86-d011-b42d-00c04fc964ff", alone(Command::Queue{kRequestID})},
      {"queue-stop", alone(Command::QueueStop{})},
      {queuePlay("42", "3", b64("current-item"), b64("next-item")),
       alone(Command::QueuePlay{queueSelection()})},
      {queuePlay("42", "1", b64("a"), b64("b")), alone(Command::QueuePlay{queueSelection(1, "a", "b")})},
      {queuePlay("42", "+020", b64("a"), b64("b")), alone(Command::QueuePlay{queueSelection(20, "a", "b")})},
      {queuePlay("42", "1", b64(std::string(512, 'c')), b64("\xc3\xa9t\xc3\xa9")),
       alone(Command::QueuePlay{queueSelection(1, std::string(512, 'c'), "\xc3\xa9t\xc3\xa9")})},
      {"validate " + kRequestText + " 42 " + kRevisionLower,
       alone(Command::Validate{kRequestID, {42, kRevision}})},
      {"source-auto", alone(Command::Source{})},
      {"source 42 " + b64("com.apple.Music"), alone(Command::Source{{{42, "com.apple.Music"}}})},
      {"source 0042 " + b64("com.example.player"), alone(Command::Source{{{42, "com.example.player"}}})},
  };
}

TEST(VirivPlaybackRequestTest, ParsesEveryForm) {
  for (const auto& row : acceptedLines()) {
    const auto request = Request::fromMessage(row.line);
    // Ends the test on a refused line, because the next statement dereferences the optional.
    ASSERT_TRUE(request) << row.line;
    EXPECT_EQ(*request, row.expected) << row.line;
  }
}

// Rows sit just past a limit where there is one: 2147483648 is one above the largest int32_t,
// offset 21 one above the range, 513 bytes one above the identifier length. The bytes ed a0 80
// would encode a surrogate, which UTF-8 forbids, and "YQ" lacks its Base64 padding. The last row
// would read as position 0, which is in range, so only its length can get it refused.
TEST(VirivPlaybackRequestTest, RefusesMalformedLines) {
  // A well-formed token, so the rows that use it must be refused for something else: the added
  // "!", the bad pid or the absent one.
  const std::string bundle = b64("com.apple.Music");
  const std::vector<std::string> refused = {
      // framing of tokens
      "",
      " ",
      "queue-stop\r",
      " queue-stop",
      "queue-stop ",
      "queue  " + kRequestText,
      "Toggle",
      "source-auto x",
      play("toggle\r"),
      play("toggle "),
      "play  42 " + kRevisionText + " toggle",
      "play 42 " + kRevisionText,
      "play 42 " + kRevisionText + " ",
      "play",
      "play ",
      // transport commands need their context, the others refuse one
      "toggle",
      "next",
      "previous",
      "seek 5",
      play("queue-stop"),
      play("source-auto"),
      play("queue " + kRequestText),
      play(play("toggle")),
      // process identifiers
      play("toggle", "0"),
      play("toggle", "-1"),
      play("toggle", "2147483648"),
      play("toggle", "4x"),
      play("toggle", "+"),
      play("toggle", "1.0"),
      play("toggle", " 1"),
      // UUIDs
      "play 42 " + kRevisionText.substr(1) + " toggle",
      "queue " + kRequestText + "0",
      "queue {" + kRequestText + "}",
      "queue",
      "queue " + kRequestText + " ",
      // seek positions
      play("seek 604800.5"),
      play("seek -1"),
      play("seek nan"),
      play("seek inf"),
      play("seek infinity"),
      play("seek 1e400"),
      play("seek 0x10"),
      play("seek  5"),
      play("seek 5 "),
      play("seek"),
      play("seek "),
      play("seek +-1"),
      play("seek --1"),
      play("seek 5s"),
      play("seek -nan"),
      // validate
      "validate " + kRequestText + " 0 " + kRevisionText,
      "validate " + kRequestText + " 42",
      "validate " + kRequestText + " 42 " + kRevisionText + " x",
      "validate 42 " + kRevisionText + " " + kRequestText,
      // queue-play values
      queuePlay("42", "0", b64("a"), b64("b")),
      queuePlay("42", "21", b64("a"), b64("b")),
      queuePlay("42", "-3", b64("a"), b64("b")),
      queuePlay("42", "99999999999999999999", b64("a"), b64("b")),
      queuePlay("42", "3", b64("same"), b64("same")),
      queuePlay("0", "3", b64("a"), b64("b")),
      queuePlay("42", "3", b64(std::string(513, 'c')), b64("b")),
      queuePlay("42", "3", b64("a"), b64(std::string("b\0c", 3))),
      queuePlay("42", "3", b64("a"), b64("\xff")),
      queuePlay("42", "3", b64("a"), b64("\xed\xa0\x80")),
      queuePlay("42", "3", "", b64("b")),
      queuePlay("42", "3", "YQ", b64("b")),
      queuePlay("42", "3", b64("a"), b64("b")) + " extra",
      // source
      "source 42 " + b64(""),
      "source 42 " + bundle + "!",
      "source 42 Zm9vYg",
      "source 42 Zm9v YmFy",
      "source 0 " + bundle,
      "source -5 " + bundle,
      "source 42",
      "source " + bundle,
      "source 42 " + b64(std::string(513, 'x')),
      "source 42 " + b64(std::string("a\0b", 3)),
      // length
      play("seek " + std::string(2048, '0')),
  };
  // EXPECT rather than ASSERT, so one run reports all rows that were wrongly accepted.
  for (const auto& line : refused) {
    EXPECT_FALSE(Request::fromMessage(line)) << line;
  }
}

// Compares values, not texts, since encoding does not restore the original spelling. The row with
// the lower-case revision and "next" holds the same request as play("next"), so it is written with
// the upper-case revision.
TEST(VirivPlaybackRequestTest, EncodedLinesParseBackEqual) {
  for (const auto& row : acceptedLines()) {
    const auto line = row.expected.message();
    ASSERT_TRUE(line) << row.line;
    EXPECT_EQ(Request::fromMessage(*line), row.expected) << *line;
  }
  // Fixed texts guard the wire format itself. The loop above would still pass if writer and parser
  // changed together.
  EXPECT_EQ(withContext(Command::Next{}).message(), "play 42 " + kRevisionText + " next");
  EXPECT_EQ(alone(Command::Queue{kRequestID}).message(), "queue " + kRequestText);
  EXPECT_EQ(alone(Command::Source{{{42, "com.apple.Music"}}}).message(),
            "source 42 " + b64("com.apple.Music"));
  EXPECT_EQ(alone(Command::QueuePlay{queueSelection()}).message(),
            queuePlay("42", "3", b64("current-item"), b64("next-item")));
}

// The text is the shortest one that reads back as the same double: 0.1 needs one digit, while a
// third needs sixteen. Negative zero loses its sign on the way, yet the comparison after parsing
// holds because -0.0 equals 0.0.
TEST(VirivPlaybackCommandTest, SeekIsWrittenAsTheShortestRoundTripText) {
  const struct {
    double position;
    const char* line;
  } table[] = {{12.5, "seek 12.5"}, {0.1, "seek 0.1"},    {604800, "seek 604800"},
               {-0.0, "seek 0"},    {1e-7, "seek 1e-07"}, {1.0 / 3, "seek 0.3333333333333333"}};
  for (const auto& row : table) {
    const auto line = Command(Command::Seek{row.position}).message();
    ASSERT_TRUE(line) << row.line;
    EXPECT_EQ(*line, row.line);
    // The command's own parser takes the bare line without the "play" prefix. The request parser
    // refuses "seek 5" on its own, since the context is checked at that level.
    EXPECT_EQ(Command::fromMessage(*line), Command(Command::Seek{row.position})) << row.line;
  }
}

// Encoding applies the same limits as parsing, so a bad value yields an empty optional instead of
// a line that the other end would reject. NaN needs care in such a range check, because every
// ordered comparison with it is false.
TEST(VirivPlaybackCommandTest, ValuesTheParserWouldRefuseHaveNoLine) {
  const std::vector<Command> table = {
      Command::Seek{-1},
      Command::Seek{604800.5},
      Command::Seek{std::numeric_limits<double>::quiet_NaN()},
      Command::Seek{std::numeric_limits<double>::infinity()},
      Command::QueuePlay{queueSelection(0)},
      Command::QueuePlay{queueSelection(21)},
      Command::QueuePlay{queueSelection(3, "same", "same")},
      Command::QueuePlay{queueSelection(3, "a", "b", 0)},
      Command::Validate{kRequestID, {0, kRevision}},
      Command::Source{{{0, "com.apple.Music"}}},
      Command::Source{{{42, ""}}},
  };
  for (const auto& command : table) {
    // A value without a line has no text to print, so a failure shows the index of the command's
    // kind. Rows of the same kind, such as the four seeks, print the same number.
    EXPECT_FALSE(command.message()) << command.value().index();
  }
  // Toggle has no values of its own to be wrong, so these two refusals come from the request: one
  // context is absent, the other holds a pid outside the range.
  EXPECT_FALSE(Request(Command::Toggle{}, std::nullopt).message()) << "transport command without context";
  EXPECT_FALSE(Request(Command::Toggle{}, Context{0, kRevision}).message()) << "context with pid 0";
}

// Validate carries a request ID too, yet its queueRequest() is empty; only Queue and QueuePlay
// report one. Validate likewise brings its own context inside the command and so does not ask for
// one around it.
TEST(VirivPlaybackCommandTest, CasePropertiesAndContextInvariant) {
  const struct {
    Command command;
    bool requiresContext;
    std::optional<UUID> queueRequest;
  } table[] = {
      {Command::Seek{1}, true, std::nullopt},
      {Command::Queue{kRequestID}, false, kRequestID},
      {Command::QueuePlay{queueSelection()}, false, kRequestID},
      {Command::Validate{kRevision, {42, kRevision}}, false, std::nullopt},
      {Command::Source{}, false, std::nullopt},
      {Command::Toggle{}, true, std::nullopt},
      {Command::Next{}, true, std::nullopt},
      {Command::Previous{}, true, std::nullopt},
      {Command::QueueStop{}, false, std::nullopt},
  };
  for (const auto& row : table) {
    const auto index = row.command.value().index();
    EXPECT_EQ(row.command.requiresPlaybackContext(), row.requiresContext) << index;
    EXPECT_EQ(row.command.queueRequest(), row.queueRequest) << index;
    // A context is offered to all rows, and the constructor keeps it only where the command
    // requires it. Request(QueueStop, context) therefore ends up without one, and equals a request
    // built with none.
    const Request request(row.command, Context{42, kRevision});
    EXPECT_EQ(request.context().has_value(), row.requiresContext) << index;
  }
}

TEST(VirivPlaybackCommandTest, ValidIdentifier) {
  EXPECT_TRUE(Command::validIdentifier("com.apple.Music"));
  EXPECT_TRUE(Command::validIdentifier(std::string(512, 'a')));
  EXPECT_FALSE(Command::validIdentifier(""));
  EXPECT_FALSE(Command::validIdentifier(std::string(513, 'a')));
  // The explicit length matters: built from the pointer alone, the string would end at the zero
  // byte and become "a", which is valid.
  EXPECT_FALSE(Command::validIdentifier(std::string("a\0b", 3)));
}

// Starting from a full match, each of the next four checks changes a single argument, so a field
// left out of the comparison makes one of them fail.
TEST(VirivQueueSelectionTest, MatchesOnlyItsOwnValidValues) {
  const auto selection = queueSelection();
  EXPECT_TRUE(selection.matches(42, "current-item", "next-item", 3));
  EXPECT_FALSE(selection.matches(43, "current-item", "next-item", 3));
  EXPECT_FALSE(selection.matches(42, "other", "next-item", 3));
  EXPECT_FALSE(selection.matches(42, "current-item", "other", 3));
  EXPECT_FALSE(selection.matches(42, "current-item", "next-item", 4));
  // The arguments below equal the stored values, but current and next item are the same, which
  // makes the selection invalid. Validity is thus part of matching.
  const auto invalid = queueSelection(3, "same", "same");
  EXPECT_FALSE(invalid.matches(42, "same", "same", 3));
}

// The pid must be a JSON number with a whole value from 1 to 2147483647. So 42.0 is accepted and
// 42.5 is not, and true and "42" are refused rather than converted. 1e300 is far outside int32_t,
// where a plain cast from double would be undefined behaviour.
TEST(VirivPlaybackContextTest, FromPublishedObject) {
  using nlohmann::json;
  const struct {
    json reply;
    std::optional<Context> expected;
  } table[] = {
      {{{"pid", 42}, {"playbackRevision", kRevisionText}}, Context{42, kRevision}},
      {{{"pid", 42}, {"playbackRevision", kRevisionLower}}, Context{42, kRevision}},
      {{{"pid", 2147483647u}, {"playbackRevision", kRevisionText}}, Context{2147483647, kRevision}},
      {{{"pid", 42.0}, {"playbackRevision", kRevisionText}}, Context{42, kRevision}},
      {{{"pid", 42.5}, {"playbackRevision", kRevisionText}}, std::nullopt},
      {{{"pid", true}, {"playbackRevision", kRevisionText}}, std::nullopt},
      {{{"pid", "42"}, {"playbackRevision", kRevisionText}}, std::nullopt},
      {{{"pid", 0}, {"playbackRevision", kRevisionText}}, std::nullopt},
      {{{"pid", -42}, {"playbackRevision", kRevisionText}}, std::nullopt},
      {{{"pid", 2147483648u}, {"playbackRevision", kRevisionText}}, std::nullopt},
      {{{"pid", 1e300}, {"playbackRevision", kRevisionText}}, std::nullopt},
      {{{"pid", 42}, {"playbackRevision", "not a uuid"}}, std::nullopt},
      {{{"pid", 42}, {"playbackRevision", 7}}, std::nullopt},
      {{{"pid", 42}}, std::nullopt},
      {{{"playbackRevision", kRevisionText}}, std::nullopt},
      {json::array({42, kRevisionText}), std::nullopt},
  };
  for (const auto& row : table) {
    EXPECT_EQ(Context::fromReply(row.reply), row.expected) << row.reply.dump();
  }
}

// --- framing ---------------------------------------------------------------

std::vector<std::optional<Request>> frame(VirivPlaybackCommandFramer& framer, const std::string& bytes) {
  // Gives one element for each line feed received, in input order. An empty optional marks a
  // refused line, so positions still correspond to input lines.
  return framer.append(bytes);
}

TEST(VirivPlaybackCommandFramerTest, LinesAtTheSizeLimit) {
  // "play 42 <revision> seek 000...05" padded to exactly the limit.
  const std::string prefix = play("seek ");
  // The prefix takes 50 bytes, so 1997 zeros and the final 5 make 2048. The line feed added later
  // does not count towards the limit.
  const std::string atLimit = prefix + std::string(2048 - prefix.size() - 1, '0') + "5";
  ASSERT_EQ(atLimit.size(), 2048u);
  VirivPlaybackCommandFramer framer;
  // One zero more gives 2049 bytes. The number is still 5, so length is the only difference from
  // the accepted line.
  const std::string overLimit = prefix + std::string(2048 - prefix.size(), '0') + "5";
  // A complete command starts right after the first 2048 bytes. A framer that resumed there, and
  // not after the next line feed, would report a QueueStop.
  const std::string tailAfterLimit = std::string(2048, 'x') + "queue-stop";
  const auto results = frame(framer, atLimit + "\n" + overLimit + "\nqueue-stop\n" + tailAfterLimit + "\n");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], withContext(Command::Seek{5}));
  EXPECT_EQ(results[1], std::nullopt);
  EXPECT_EQ(results[2], alone(Command::QueueStop{}));
  EXPECT_EQ(results[3], std::nullopt) << "the rest of an over-long line is skipped, not parsed";
}

// The first two chunks hold no line feed and give nothing; "queue-st", "o" and "p" then join into
// one command. The trailing "validate" stays in the framer until the last chunk completes it.
TEST(VirivPlaybackCommandFramerTest, KeepsPartialLinesAcrossChunks) {
  VirivPlaybackCommandFramer framer;
  EXPECT_TRUE(frame(framer, "queue-st").empty());
  EXPECT_TRUE(frame(framer, "o").empty());
  const auto results = frame(framer, "p\nsource-auto\nnext\nvalidate");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], alone(Command::QueueStop{}));
  EXPECT_EQ(results[1], alone(Command::Source{}));
  // A bare "next" is a transport command without context. It is refused but still takes its place
  // in the results.
  EXPECT_EQ(results[2], std::nullopt);
  const auto rest = frame(framer, " " + kRequestText + " 42 " + kRevisionText + "\n");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], alone(Command::Validate{kRequestID, {42, kRevision}}));
}

TEST(VirivPlaybackCommandFramerTest, BadLinesDoNotDisturbTheirNeighbours) {
  VirivPlaybackCommandFramer framer;
  const std::string endless(1 << 20, 'x');  // held to the limit, not buffered whole
  // Two mebibytes arrive without a line feed. Nothing is reported yet, because the refusal is due
  // only when the line ends.
  EXPECT_TRUE(frame(framer, endless).empty());
  EXPECT_TRUE(frame(framer, endless).empty());
  // Eight line feeds give eight results. The first ends the over-long line, the second an empty
  // one; then come a stray carriage return, a stray ff byte, a good line, a lone UTF-8 lead byte,
  // another empty line and a good line.
  const auto results = frame(framer, "\n\nqueue-stop\r\nqueue-stop\xff\nqueue-stop\n\xc3\n\nqueue-stop\n");
  const std::vector<std::optional<Request>> expected = {std::nullopt,
                                                        std::nullopt,
                                                        std::nullopt,
                                                        std::nullopt,
                                                        alone(Command::QueueStop{}),
                                                        std::nullopt,
                                                        std::nullopt,
                                                        alone(Command::QueueStop{})};
  EXPECT_EQ(results, expected);
}

}  // namespace
