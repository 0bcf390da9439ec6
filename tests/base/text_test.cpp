/*
 * Pins the exact bytes that the text helpers return, mostly through tables of input and expected
 * output run in one loop. The two date tests also depend on the process-wide TZ variable: they set
 * it, call tzset and unset it again at the end, so that tests run after them don't inherit a zone.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvix::base {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    // Strings rather than C pointers, because one input holds a NUL: its five bytes n, u, l, 0, x
    // would be cut to three.
    std::string in, want;
  } cases[] = {
      {"Run", R"("Run")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"tab\tnl\n\a\b\f\r\v", R"("tab\tnl\n\a\b\f\r\v")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(Trim("  cam 1 \t\n"), "cam 1");
  EXPECT_EQ(Trim("\xc2\xa0\xe3\x80\x80name\xe2\x80\x83"), "name");
  EXPECT_EQ(Trim("\xe2\x80\xa8\xc2\x85"), "");
  // White space inside the text stays. The literal is split because "\xa0b" would be read as one
  // longer hex escape.
  EXPECT_EQ(Trim("a\xc2\xa0"
                 "b"),
            "a\xc2\xa0"
            "b");
  EXPECT_EQ(Trim(""), "");
}

TEST(FormatDuration, ShortestExactForms) {
  using namespace std::chrono;
  // Once hours appear, zero minutes and seconds are written too (1h0m0s), while values under a
  // second move to a smaller unit: 1500 microseconds give 1.5ms.
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {{seconds(15), "15s"},
               {seconds(90), "1m30s"},
               {milliseconds(2500), "2.5s"},
               {hours(1), "1h0m0s"},
               {nanoseconds(0), "0s"},
               {milliseconds(1500), "1.5s"},
               {microseconds(1500), "1.5ms"},
               {nanoseconds(100), "100ns"},
               {microseconds(5), "5\u00b5s"},
               {seconds(-3), "-3s"},
               {hours(2) + minutes(3) + milliseconds(4), "2h3m0.004s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(FormatRfc3339, ZeroFractionAndOffset) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(std::nullopt), "0001-01-01T00:00:00Z");
  SysTime t{std::chrono::seconds(1700000000)};
  EXPECT_EQ(FormatRfc3339(t), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped, so 120 ms give .12, while 1 ns needs all nine
  // digits.
  EXPECT_EQ(FormatRfc3339(t + std::chrono::milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRfc3339(t + std::chrono::nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(t), "2023-11-15T01:13:20+03:00");
  // A negative offset with a half hour: 22:13:20 less 3:30 is 18:43:20.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(t), "2023-11-14T18:43:20-03:30");
  unsetenv("TZ");
  tzset();
}

TEST(FormatHttpDate, UtcInAnyZone) {
  struct Case {
    std::chrono::system_clock::time_point t;
    std::string want;
  };
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point epoch;
  const Case cases[] = {
      {epoch, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {epoch + seconds(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {epoch + seconds(978307199), "Sun, 31 Dec 2000 23:59:59 GMT"},
      {epoch + seconds(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT"},
      // A fraction of a second is cut, not rounded.
      {epoch + seconds(1709164800) + std::chrono::milliseconds(999), "Thu, 29 Feb 2024 00:00:00 GMT"},
  };
  // With a zone off UTC, a formatter using local time would put the first case in 1969.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  for (const auto& c : cases) EXPECT_EQ(FormatHttpDate(c.t), c.want);
  unsetenv("TZ");
  tzset();
}

TEST(EqualFold, AsciiOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"Date", "Dates", false},
      {"Ab", "aC", false},
      {"\xc3\x89", "\xc3\xa9", false},  // only ASCII letters fold
      {"[", "{", false},                // not letters, 0x20 apart
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(CodePoints, CountsRunes) {
  EXPECT_EQ(CodePoints("abc"), 3u);
  EXPECT_EQ(CodePoints("\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"), 6u);
  // Neither byte can start a UTF-8 sequence, and each counts as one.
  EXPECT_EQ(CodePoints("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace tarvix::base
