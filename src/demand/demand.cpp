// The control-channel address derived from an RTMP target, and the stream key's masking for logs.
#include "demand/demand.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "faults/faults.hpp"

namespace tarvix::demand {
namespace {

// Escapes a path segment: letters, digits and "-_.~$&+:=@" stay, every other byte becomes %XX
// ("a/b?c" -> "a%2Fb%3Fc").
std::string EscapeSegment(std::string_view s) {
  return base::PercentEncode(s, "-_.~$&+:=@");
}

// The host as it stands in an address. An IPv6 literal (or any name with ":", or one that
// would read as the start of brackets) goes back into brackets; a zone ("fe80::1%eth0") is
// written "%25eth0", with "%" and " " inside it escaped, which is all a zone may hold besides
// what stands in a host as it is.
std::string AddressHost(std::string_view host) {
  auto zone = host.find('%');
  if (host.find(':') == std::string_view::npos && zone == std::string_view::npos && !host.starts_with('[')) {
    return std::string(host);
  }
  std::string out = "[";
  out.append(host.substr(0, zone));
  if (zone != std::string_view::npos) {
    out += "%25";
    for (char c : host.substr(zone + 1)) {
      if (c == '%') {
        out += "%25";
      } else if (c == ' ') {
        out += "%20";
      } else {
        out += c;
      }
    }
  }
  out += ']';
  return out;
}

bool HasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

namespace {

// The host (without port or brackets) and the decoded stream key of an rtmp:// or rtmps:// target.
struct TargetParts {
  std::string host;
  std::string key;
};

base::Result<TargetParts> SplitTarget(std::string_view target) {
  auto u = base::ParseUrl(base::Trim(target));
  if (!u || u->host.empty()) return base::Fail(faults::DemandBadTarget());
  if (u->scheme != "rtmp" && u->scheme != "rtmps") return base::Fail(faults::DemandBadTarget());
  std::string_view path = u->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view key;
  while (!path.empty()) {
    auto slash = path.rfind('/');
    std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!part.empty()) {
      key = part;
      break;
    }
    path = path.substr(0, slash);
  }
  // The key is decoded: a control byte in it (from "%1F") has no place in a request line.
  if (key.empty() || HasControl(key)) return base::Fail(faults::DemandBadTarget());
  std::string host = u->Hostname();
  // A host that is only a port gives no address to connect to.
  if (host.empty()) return base::Fail(faults::DemandBadTarget());
  return TargetParts{std::move(host), std::string(key)};
}

}  // namespace

base::Result<std::string> ControlURL(std::string_view target) {
  auto parts = SplitTarget(target);
  if (!parts) return base::Fail(parts.error());
  return fmt::format("https://{}/sse/{}", AddressHost(parts->host), EscapeSegment(parts->key));
}

std::string StreamKey(std::string_view target) {
  auto parts = SplitTarget(target);
  return parts ? EscapeSegment(parts->key) : std::string();
}

std::string MaskKey(std::string_view key) {
  // First four characters, counted as UTF-8 code points so that none is cut in half.
  std::size_t end = 0;
  for (int chars = 0; chars < 4 && end < key.size(); ++chars) {
    ++end;
    while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) ++end;
  }
  if (end >= key.size()) return "…";
  return std::string(key.substr(0, end)) + "…";
}

std::string MaskKeyIn(std::string text, std::string_view key) {
  if (key.empty()) return text;
  // Only whole path segments: a short key must not mangle the rest of the line.
  const std::string needle = "/" + std::string(key);
  const std::string masked = "/" + MaskKey(key);
  auto key_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' ||
           (static_cast<unsigned char>(c) & 0x80);
  };
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    std::size_t end = at + needle.size();
    if (end < text.size() && key_char(text[end])) {
      at = end;
      continue;
    }
    text.replace(at, needle.size(), masked);
    at += masked.size();
  }
  return text;
}

std::string MaskControlURL(std::string_view url) {
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == url.size()) return std::string(url);
  return fmt::format("{}{}", url.substr(0, slash + 1), MaskKey(url.substr(slash + 1)));
}

}  // namespace tarvix::demand
