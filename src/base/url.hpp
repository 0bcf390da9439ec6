// A URL parser for the generic syntax (scheme:[//[userinfo@]host]path[?query][#fragment]): the
// scheme is lower-cased, userinfo ends at the last "@", the port must be digits, bad percent escapes
// and control characters fail. Used to check camera and ingest addresses and to derive the
// control-channel address; the address itself is always kept as the user wrote it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::base {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;
  std::string user;
  std::string password;
  bool has_password = false;
  std::string host;  // decoded, with the port: "cam:554", "[::1]:554"
  std::string path;  // decoded
  std::string raw_query;
  std::string fragment;

  // host without port and brackets; the port digits (may be empty).
  std::string Hostname() const;
  std::string Port() const;
};

// Errors say what is wrong and quote it: "invalid port \":abc\" after host", "missing ']' in host".
Result<Url> ParseUrl(std::string_view raw);

// Percent-decoding: "a%2Fb" → "a/b", and "a+b" → "a b" when `plus_is_blank`; nullopt for a
// broken escape ("%4", "%zz").
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank = false);

// Percent-encoding: ASCII letters and digits and the bytes in `keep` stay, every other byte
// becomes %XX (upper-case hex): PercentEncode("a/b c", "/") -> "a/b%20c".
std::string PercentEncode(std::string_view s, std::string_view keep);

// What is wrong with an address that must be a URL of given schemes with a host.
enum class AddressFault { kNone, kEmpty, kScheme, kHost };
// kEmpty for no text; kScheme when it does not parse or its scheme (any letter case) is none of
// `schemes`; kHost when it names no host.
AddressFault CheckAddress(std::string_view text, std::initializer_list<std::string_view> schemes);

}  // namespace tarvix::base
