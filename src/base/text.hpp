// Text helpers whose exact output users and files depend on: quoting with escapes, Unicode
// white-space trimming, compact durations ("15s", "1m30s", "2.5s") and RFC 3339 time text.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarvix::base {

// Removes leading and trailing white space, ASCII and Unicode (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string Trim(std::string_view s);
// Double quotes with backslash escapes ("\"", "\\", "\n" and the other short ones), \x00 for
// other control bytes, \u or \U for unprintable code points, printable Unicode kept, invalid
// UTF-8 bytes as \xNN: a"b<TAB>é -> "a\"b\té".
std::string Quote(std::string_view s);

// One character that a quoting writes as a backslash and a letter ('\n' as "\\n").
struct ShortEscape {
  long c;
  char letter;
};
// Appends c's short escape from the table; false (nothing appended) when c has none there.
bool AppendShortEscape(std::string& out, long c, std::span<const ShortEscape> table);

// The value of a hexadecimal digit of either case, or -1.
int HexValue(char c);
// ASCII lower-casing and case-insensitive comparison.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Decodes the UTF-8 sequence at s[i]: its code point and length, or -1 and 1 for an invalid
// byte (overlong forms, surrogates and values past U+10FFFF are invalid).
std::pair<long, std::size_t> DecodeUtf8(std::string_view s, std::size_t i);
// Number of Unicode code points (an invalid byte counts as one).
std::size_t CodePoints(std::string_view s);

// A duration in its shortest exact form: below a second in the largest unit that fits ("1.5ms",
// "250µs"), from a second on as hours, minutes and seconds without leading zero units: "0s",
// "15s", "2.5s", "1m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local zone's
// offset, "Z" when the offset is zero. nullopt is the zero time "0001-01-01T00:00:00Z".
std::string FormatRfc3339(std::optional<SysTime> t);
// "YYYY/MM/DD HH:MM:SS" and "HH:MM:SS" in local time.
std::string FormatLogStamp(std::chrono::system_clock::time_point t);
std::string FormatClock(std::chrono::system_clock::time_point t);
// The HTTP date of t in UTC, "Sun, 06 Nov 1994 08:49:37 GMT", the same in every locale.
std::string FormatHttpDate(std::chrono::system_clock::time_point t);

// Every "scheme://user:password@" inside s with its password shown as "xxxxx"
// ("rtsp://cam:secret@host" -> "rtsp://cam:xxxxx@host"), for texts that go to logs.
std::string RedactPasswords(std::string_view s);

}  // namespace tarvix::base
