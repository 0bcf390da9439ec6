// Control-channel pieces that need no server: the address derivation, its masked log form, the
// back-off sequence, and the event-stream and refusal readers fed by a scripted body.
#include <gtest/gtest.h>

#include <deque>

#include "base/url.hpp"
#include "demand/demand.hpp"
#include "demand/request.hpp"
#include "faults/faults.hpp"

namespace tarvix::demand {
namespace {

using namespace std::chrono_literals;

// Checks the control channel's pure functions with tables of inputs and exact expected results,
// then drives an Answer by hand in place of a network transfer. The address tests cover how a
// control URL is derived from an RTMP target and how its key is escaped, masked and found again in
// free text. The later tests go through Consume, which feeds headers, body pieces and the end of
// the transfer in that order and collects the reported start and stop values with the final error.
// The content type given to Consume decides whether the body is read as an event stream or as a
// refusal.
TEST(ControlURL, DerivesTheAddressOrRefusesTheTarget) {
  struct Case {
    std::string target, want;  // want empty: demand.bad_target
  };
  // The key is the last non-empty path segment, so "/app//key//" gives "key", and a path with one
  // segment is enough. Port, user info, query and fragment are dropped. An empty port is accepted,
  // but an empty host, a port that is not a number or a path without a segment is refused.
  const Case cases[] = {
      {"rtmp://HOST:1935/APP/KEY", "https://HOST/sse/KEY"},
      {"rtmps://live.example.com:443/live/abc", "https://live.example.com/sse/abc"},
      {"rtmp://live.example.com/app/key/", "https://live.example.com/sse/key"},
      {"rtmp://h/app//key//", "https://h/sse/key"},
      {"  RTMP://h/app/key?token=1#frag  ", "https://h/sse/key"},
      {"rtmp://user:pw@h:1935/key", "https://h/sse/key"},
      {"rtmp://h:/app/key", "https://h/sse/key"},
      {"rtmp://[2001:db8::1]:1935/app/key", "https://[2001:db8::1]/sse/key"},
      {"rtmp://h/", ""},
      {"rtmp://h", ""},
      {"rtmp://h///", ""},
      {"rtsp://h/app/key", ""},
      {"http://h/app/key", ""},
      {"rtmp:///app/key", ""},
      {"rtmp://:1935/app/key", ""},
      {"rtmp://h:abc/app/key", ""},
      {"app/key", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ControlURL(c.target);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when the assertion fails, which is just when there is
      // a value to print.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(faults::Is(got.error(), faults::DemandBadTarget()));
      // The whole text is compared, so it also holds that the message does not repeat the target,
      // which may contain a key.
      EXPECT_EQ(got.error().Text(), "cannot derive the control channel address from the RTMP target");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ControlURL, EscapesTheKeyAndTheZoneSoTheAddressParsesBack) {
  struct Case {
    std::string target, want, host, key;
  };
  // Decoding comes before the split into segments: "a%2Fb" turns into "a/b" and the key is "b".
  // The key is then escaped again, so "?", "#", "%" and spaces cannot end or alter the path, while
  // characters such as "$&+:=@" stay as they are.
  const Case cases[] = {
      {"rtmp://p/app/k%3Fx", "https://p/sse/k%3Fx", "p", "k?x"},
      {"rtmp://p/app/k%23x", "https://p/sse/k%23x", "p", "k#x"},
      {"rtmp://p/app/a%2Fb", "https://p/sse/b", "p", "b"},
      {"rtmp://p/app/k%25y%20z", "https://p/sse/k%25y%20z", "p", "k%y z"},
      {"rtmp://p/app/%D0%BA%D0%BB%D1%8E%D1%87", "https://p/sse/%D0%BA%D0%BB%D1%8E%D1%87", "p", "ключ"},
      {"rtmp://p/app/k$&+:=@-_.~", "https://p/sse/k$&+:=@-_.~", "p", "k$&+:=@-_.~"},
      {"rtmp://[fe80::1%25eth0]:1935/live/key", "https://[fe80::1%25eth0]/sse/key", "fe80::1%eth0", "key"},
      {"rtmp://[fe80::1%25en%20x%25]/live/key", "https://[fe80::1%25en%20x%25]/sse/key", "fe80::1%en x%",
       "key"},
      {"rtmp://a%25b/live/key", "https://[a%25b]/sse/key", "a%b", "key"},
      // Found by fuzzing: a host that is only "[" lost its brackets and the address its "]".
      {"rtmp://[[]/\xf9", "https://[[]/sse/%F9", "[", "\xf9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ControlURL(c.target);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // The parsed path is the decoded one, so it is compared with the plain key and not with its
    // escaped form.
    auto back = base::ParseUrl(*got);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->Hostname(), c.host);
    EXPECT_EQ(back->path, "/sse/" + c.key);
  }
}

TEST(ControlURL, AKeyWithControlCharactersIsABadTarget) {
  // The check applies to the decoded key: the targets themselves contain only printable text, and
  // "%00" does not cut the C string short.
  for (const char* target : {"rtmp://p/%1F", "rtmp://p/app/k%00", "rtmp://p/app/k%0Ax", "rtmp://p/app/%7F"}) {
    auto got = ControlURL(target);
    ASSERT_FALSE(got.has_value()) << target << " -> " << *got;
    EXPECT_TRUE(faults::Is(got.error(), faults::DemandBadTarget())) << target;
  }
}

TEST(MaskControlURL, ShowsOnlyTheStartOfTheKey) {
  // Four characters are shown only if the key is longer than that; "abcd" gives a bare ellipsis,
  // since showing four would reveal all of it.
  EXPECT_EQ(MaskControlURL("https://h/sse/abcdefgh"), "https://h/sse/abcd…");
  EXPECT_EQ(MaskControlURL("https://h/sse/abcde"), "https://h/sse/abcd…");
  EXPECT_EQ(MaskControlURL("https://h/sse/abcd"), "https://h/sse/…");
  EXPECT_EQ(MaskControlURL("https://h/sse/a"), "https://h/sse/…");
  // Characters are counted, not bytes: the four Cyrillic letters take eight bytes in UTF-8, and a
  // cut by bytes would show two of them.
  EXPECT_EQ(MaskControlURL("https://h/sse/ключ-123"), "https://h/sse/ключ…");
}

TEST(MaskKey, FirstFourCharacters) {
  EXPECT_EQ(MaskKey("abcdefgh"), "abcd…");
  EXPECT_EQ(MaskKey("abcd"), "…");
  EXPECT_EQ(MaskKey("ключ-12"), "ключ…");
}

// The key comes back in the escaped form it has in the control address, and a target that
// ControlURL refuses gives an empty string instead of an error. A segment named "sse" in the
// target itself does not confuse the search.
TEST(StreamKey, TheKeyOfTheControlAddressOrNothing) {
  const struct {
    const char* target;
    const char* key;
  } cases[] = {
      {"rtmp://h:1935/live/stream-key", "stream-key"},
      {" rtmps://h/app/k%20ey/ ", "k%20ey"},  // decoded, then escaped as one segment again
      {"rtmp://h/app/sse/ключ", "%D0%BA%D0%BB%D1%8E%D1%87"},
      {"rtsp://h/live/key", ""},
      {"rtmp://h/", ""},
      {"rtmp://h/app/%1F", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamKey(c.target), c.key) << c.target;
}

// A match needs a "/" before the key and the end of the segment after it, here a colon, a space,
// another "/" or the end of the text; "/stream-keys" therefore stays. Repeated matches are all
// masked. An empty key leaves the text alone, so the result of StreamKey can be passed on even for
// a bad target.
TEST(MaskKeyIn, OnlyWholePathSegments) {
  const struct {
    const char* text;
    const char* key;
    const char* want;
  } cases[] = {
      {"rtmp://h/live/stream-key: Broken pipe", "stream-key", "rtmp://h/live/stre…: Broken pipe"},
      {"/stream-key and /stream-key/x", "stream-key", "/stre… and /stre…/x"},
      {"/stream-keys stays", "stream-key", "/stream-keys stays"},
      {"/abc", "abc", "/…"},
      {"/abc", "", "/abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskKeyIn(c.text, c.key), c.want) << c.text;
}

struct Consumed {
  // Reported values in order of arrival: true for start, false for stop.
  std::vector<bool> wants;
  base::Error err;
};

// An answer of the given type that arrives in these pieces, then ends, or fails with `fail`.
Consumed Consume(std::deque<std::string> pieces, std::string fail = "",
                 std::string_view type = "text/event-stream") {
  Consumed c;
  const EventParser::WantFunc want = [&](bool v) { c.wants.push_back(v); };
  Answer answer;
  if (answer.Headers(200, type)) {
    for (const std::string& piece : pieces) {
      // A false return stops the feed, as a transfer would be aborted; later pieces are not
      // delivered.
      if (!answer.Body(piece, want)) break;
    }
  }
  // Called even after a refused header or an aborted body, because it produces the final error. It
  // also takes `want`, since a last line without a newline is handled here.
  c.err = answer.End(!fail.empty(), fail, want);
  return c;
}

TEST(Answer, SplitsLinesAcrossReadsAndKeepsTheLastUnterminatedLine) {
  // The first line is cut inside its field name, inside its value and between "\r" and "\n". In
  // "sTOP \r\r\n" the letter case and the trailing space and carriage returns do not matter.
  // "data:start" has neither a space nor a newline and still gives the third value.
  auto c = Consume({"da", "ta: st", "art\r", "\n\ndata: sTOP \r\r\n", "data:start"});
  EXPECT_FALSE(c.err) << c.err.Text();
  EXPECT_EQ(c.wants, (std::vector<bool>{true, false, true}));
}

TEST(Answer, LinesUpTo65536BytesWithTheirEndFit) {
  // "data: start" is 11 bytes, so 65524 spaces bring the line to 65535 bytes and the newline to
  // 65536, exactly the limit.
  std::string fits = "data: start" + std::string(65535 - 11, ' ') + "\n";  // 65536 with "\n"
  ASSERT_EQ(fits.size(), 65536u);
  auto ok = Consume({fits, "data: stop\n"});
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.wants, (std::vector<bool>{true, false}));

  // The first is one byte over, 65537 with its newline; the second has no newline in its piece, so
  // the limit must also work before a line end is seen.
  for (const std::string& too_long : {" " + fits, std::string(70000, 'x')}) {
    auto bad = Consume({"data: start\n", too_long, "\ndata: stop\n"});
    EXPECT_TRUE(faults::IsKind(bad.err, faults::DemandDropped())) << bad.err.Text();
    EXPECT_EQ(bad.err.Text(),
              "the control channel connection dropped: a line of the event stream exceeds 65536 bytes");
    // The start before the long line was already reported and stands; the stop after it is not
    // reached.
    EXPECT_EQ(bad.wants, (std::vector<bool>{true}));
  }
}

TEST(Answer, ABrokenReadIsADroppedConnection) {
  auto c = Consume({"data: start\n", "data: st"}, "connection reset by peer");
  EXPECT_EQ(c.err.Text(), "the control channel connection dropped: connection reset by peer");
  // A drop in mid-stream carries this code as well, so the message is what tells the user that a
  // connection had existed.
  EXPECT_EQ(faults::Of(c.err)->Code(), "demand.connect_failed");
  EXPECT_EQ(c.wants, (std::vector<bool>{true}));
}

TEST(AnswerRefusal, ReadsAtMost4096BytesAndIgnoresReadErrors) {
  struct Case {
    std::deque<std::string> pieces;
    std::string fail, want;
  };
  // 10 + 5000 + 2 = 5012 bytes of valid JSON. Cut at 4096 it no longer parses, so the raw
  // beginning is shown instead of the long reason.
  std::string big = R"({"error":")" + std::string(5000, 'x') + R"("})";
  // A reason is taken only from a JSON object whose "error" is a non-empty string; other bodies
  // are quoted with outer whitespace trimmed, and an empty body leaves out the colon. The "read
  // failed" row shows that a reason already received outranks the transfer error.
  const Case cases[] = {
      {{R"({"error":"manage_unavailable"})"},
       "",
       "the service does not manage this broadcast — enable RTMP Push for the camera"},
      {{R"({"err)", R"(or":"stream_offline"})"},
       "",
       "the control channel refused the connection: stream_offline"},
      {{R"({"error":"banned"})"}, "read failed", "the control channel refused the connection: banned"},
      {{" \n<html>oops</html>\n"},
       "",
       "the control channel answered with an unexpected format: <html>oops</html>"},
      {{R"({"error":""})"}, "", R"(the control channel answered with an unexpected format: {"error":""})"},
      {{R"({"error":5})"}, "", R"(the control channel answered with an unexpected format: {"error":5})"},
      {{R"(["error"])"}, "", R"(the control channel answered with an unexpected format: ["error"])"},
      {{}, "", "the control channel answered with an unexpected format"},
      {{big}, "", "the control channel answered with an unexpected format: " + big.substr(0, 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error err = Consume(c.pieces, c.fail, "application/json").err;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(faults::Is(err, faults::DemandConnectFailed()) ||
                faults::Is(err, faults::DemandUnavailable()));
  }
}

}  // namespace
}  // namespace tarvix::demand
