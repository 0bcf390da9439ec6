// Addresses: the URL parser, the settings' check of camera and ingest addresses, and the
// control-channel address derived from an ingest address, which must parse back to the
// target's host and stream key.
#include <algorithm>

#include "base/text.hpp"
#include "base/url.hpp"
#include "config/config.hpp"
#include "demand/demand.hpp"
#include "faults/faults.hpp"
#include "fuzz/check.hpp"

using namespace tarvix;
using fuzz::Check;

namespace {

// The stream key as the control channel names it: the last non-empty segment of the path.
std::string LastSegment(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The bound is inclusive because a trailing slash sets start to path.size(), where find gives
  // npos and substr an empty part, and the break ends the loop. For "/live/abc/" the parts are "",
  // "live", "abc" and "", so key stays "abc"; a path of slashes alone gives an empty key.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) key = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return key;
}

bool HasControl(std::string_view s) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there,
  // compare below 0x20 and count as a control character.
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw = fuzz::Text(data, size);

  auto u = base::ParseUrl(raw);
  if (u) {
    Check(std::ranges::none_of(u->scheme, [](char c) { return c >= 'A' && c <= 'Z'; }),
          "the scheme is lower case");
    Check(std::ranges::all_of(u->Port(), [](char c) { return c >= '0' && c <= '9'; }),
          "a port is all digits");
  } else {
    Check(!u.error().Text().empty(), "a refused address says why");
  }

  base::AddressFault fault = base::CheckAddress(raw, {"rtsp", "rtsps"});
  if (fault == base::AddressFault::kNone) {
    Check(u && (u->scheme == "rtsp" || u->scheme == "rtsps") && !u->host.empty(),
          "an accepted source parses with its scheme and a host");
  } else if (raw.empty()) {
    Check(fault == base::AddressFault::kEmpty, "an empty source is reported as empty");
  } else {
    Check(fault == base::AddressFault::kScheme || fault == base::AddressFault::kHost,
          "a refused source is a scheme or host error");
  }

  // The settings judge the source as trimmed, and a refusal names the address.
  std::string trimmed = base::Trim(raw);
  config::Rule rule;
  rule.id = "r-000000";
  rule.name = "fuzz";
  rule.source = std::string(raw);
  // All fields but the source are fixed, so a difference in Validate's result between two inputs
  // comes from the source alone.
  rule.target = "rtmp://ingest/key";
  base::Error e = rule.Validate();
  Check(!e == (base::CheckAddress(trimmed, {"rtsp", "rtsps"}) == base::AddressFault::kNone),
        "the settings accept a source exactly when its address passes the check");
  if (faults::Is(e, faults::RuleSourceScheme()) || faults::Is(e, faults::RuleSourceHost())) {
    Check(faults::Of(e)->Detail() == trimmed, "the refusal names the address");
  }

  // ControlURL gets the input untrimmed while the expectation is built from the trimmed text, so
  // the two agree only if blanks around the address make no difference to ControlURL.
  auto target = base::ParseUrl(base::Trim(raw));
  auto control = demand::ControlURL(raw);
  if (!control) {
    Check(faults::Is(control.error(), faults::DemandBadTarget()), "a refused target is demand.bad_target");
    // Tests a refusal in one direction only: a target that has all of this must not be refused.
    // The opposite case, an address made from a poor target, is left to the checks after the
    // return.
    bool usable = target && (target->scheme == "rtmp" || target->scheme == "rtmps") &&
                  !target->Hostname().empty() && !LastSegment(target->path).empty() &&
                  !HasControl(LastSegment(target->path));
    Check(!usable, "a target with a host and a clean key gets an address");
    return 0;
  }
  Check(target.has_value(), "an address comes only from a target that parses");
  auto back = base::ParseUrl(*control);
  Check(back.has_value(), "the address parses");
  Check(back->scheme == "https" && back->user.empty() && !back->has_password, "the address is plain https");
  Check(back->raw_query.empty() && back->fragment.empty(), "the address has no query or fragment");
  Check(back->Port().empty(), "the address carries no port");
  Check(back->Hostname() == target->Hostname(), "the address names the target's host");
  std::string key = LastSegment(target->path);
  Check(back->path == "/sse/" + key, "the address names the target's stream key as one segment");
  return 0;
}
