/*
 * Text helpers: UTF-8 decoding with the trimming, quoting and counting built on it, ASCII case
 * folding, duration and date formatting, and masking of passwords in URLs. DecodeUtf8 is the
 * shared base: its callers walk a string by the length it returns, and a malformed byte comes back
 * as -1 with length 1, so each walk moves on. The local-time formatters share LocalTm, whereas
 * FormatHttpDate works in UTC. The functions keep no mutable state of their own between calls.
 */
#include "base/text.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace tarvix::base {
namespace {

// The -1 of a malformed byte falls to the default and is no space, so Trim keeps such bytes.
bool IsSpaceRune(long r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Whether Quote keeps a code point as it is: letters, marks, numbers, punctuation and symbols,
// plus the ASCII space; other spaces, controls and format characters are escaped.
bool IsPrintRune(long r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad || r == 0x1680 || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // The last two code points of each plane are noncharacters: 0xfffe, 0xffff, 0x1fffe, 0x1ffff and
  // so on.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  return true;
}

}  // namespace

// Returns the code point at byte i and its length in bytes. i must be below s.size(), since the
// first byte is read unchecked.
std::pair<long, std::size_t> DecodeUtf8(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  long cp, min;
  // 0xc0 and 0xc1 could only begin overlong forms of ASCII, and bytes above 0xf4 only values past
  // 0x10ffff, so neither is accepted as a first byte.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: for c3 a9, cp starts at 3 and becomes 3 * 64 + 0x29 =
    // 0xe9.
    cp = (cp << 6) | (b & 0x3f);
  }
  // min refuses overlong forms: e0 80 80 decodes to 0, below 0x800. Surrogates are no characters
  // in UTF-8 either.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {-1, 1};
  return {cp, n};
}

std::string Trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = DecodeUtf8(s, begin);
    if (!IsSpaceRune(r)) break;
    begin += n;
  }
  // Going forward avoids having to find rune starts from the back. If s is all spaces, begin is
  // already s.size() and the result is empty.
  std::size_t end = begin;  // end of the last non-space rune
  for (std::size_t i = begin; i < s.size();) {
    auto [r, n] = DecodeUtf8(s, i);
    i += n;
    if (!IsSpaceRune(r)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

// Leaves out untouched when it returns false, so the caller can go on to another form.
bool AppendShortEscape(std::string& out, long c, std::span<const ShortEscape> table) {
  for (const ShortEscape& e : table) {
    if (e.c != c) continue;
    out += '\\';
    out += e.letter;
    return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Quote(std::string_view s) {
  static constexpr ShortEscape kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'},
                                             {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}, {'\v', 'v'}};
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeUtf8(s, i);
    // A malformed byte is shown by its own value and skipped alone; decoding resumes at the very
    // next byte.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // Must come before the printable test, which would let the quote and the backslash through
    // unescaped.
    if (AppendShortEscape(out, r, kEscapes)) {
      i += n;
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; bytes of multi-byte characters stay as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  // A malformed byte counts as one.
  for (std::size_t i = 0; i < s.size(); ++count) i += DecodeUtf8(s, i).second;
  return count;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also covers the smallest long long, whose positive counterpart
  // does not fit in a long long.
  unsigned long long u =
      neg ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  std::string out;
  // Prints v / 10^prec with trailing fractional zeros (and a lone point) removed.
  auto frac = [](unsigned long long v, int prec) {
    unsigned long long scale = 1;
    for (int k = 0; k < prec; ++k) scale *= 10;
    std::string digits = std::to_string(v % scale);
    // Restores the leading zeros that to_string drops: 1050 with prec 3 leaves "50", padded to
    // "050" and trimmed to "05", giving "1.05".
    std::string f(static_cast<std::size_t>(prec) - digits.size(), '0');
    f += digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    std::string whole = std::to_string(v / scale);
    return f.empty() ? whole : whole + "." + f;
  };
  // Below one second a single unit is used: 1500000 ns gives "1.5ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = frac(u, 3) + "\u00b5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    unsigned long long secs = u / 1000000000ULL;
    unsigned long long sub = u % 1000000000ULL;
    unsigned long long h = secs / 3600, m = secs / 60 % 60, sec = secs % 60;
    // Seconds and fraction are joined again so that frac prints both: 3661.5 s gives h 1, m 1 and
    // "1.5s", hence "1h1m1.5s". Minutes are kept once there are hours, as in "1h0m0s".
    std::string s = frac(sec * 1000000000ULL + sub, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + s;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + s;
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

namespace {
std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  // localtime_r fills the caller's struct, so threads do not share a result buffer.
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string FormatRfc3339(std::optional<SysTime> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  // floor, not truncation, keeps nanos from going negative before 1970: -0.25 s becomes second -1
  // plus 750000000 ns, printed as ".75".
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  long long nanos = (*t - secs).count();
  std::tm tm = LocalTm(static_cast<std::time_t>(secs.time_since_epoch().count()));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string f = fmt::format("{:09}", nanos);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that hours and minutes both come out positive: -12600 gives
    // "-03:30".
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

std::string FormatLogStamp(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, as HTTP dates require, independent of the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatClock(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string RedactPasswords(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = s.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    // The user information ends at the last "@" before a blank; looking that far (past any "/",
    // "?" or "#") also catches a password holding those characters unescaped.
    std::size_t end = start;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '\r') ++end;
    std::string_view authority = s.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    // The password starts after the first colon before that "@", so it may hold colons itself.
    // Without an "@", colon becomes npos too and nothing is masked.
    std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(s.substr(pos, start + colon + 1 - pos));
      out.append("xxxxx");
      pos = start + at;
    } else {
      out.append(s.substr(pos, end - pos));
      pos = end;
    }
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace tarvix::base
