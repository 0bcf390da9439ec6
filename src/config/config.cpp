#include "config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <tuple>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "faults/faults.hpp"

namespace tarvix::config {
using base::Error;

Config Default() {
  Config c;
  c.version = 1;
  c.lang = "en";
  c.web.bind = "127.0.0.1";
  c.web.port = 8787;
  return c;
}

std::string DefaultPath() {
  const char* env = std::getenv("TARVIX_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/tarvix/config.json";
}

std::string NewID() {
  return "r-" + base::MustRandomHex("config", 3);
}

namespace {

constexpr int kIDDraws = 1000;

template <class Taken>
std::string DrawID(const IDSource& ids, Taken taken) {
  std::string id = ids();
  for (int draw = 1; draw < kIDDraws && taken(id); ++draw) id = ids();
  return id;
}

// The address check with its faults: the empty one as it is, the others naming the address.
Error CheckURL(std::string_view text, const Error& empty_err, const Error& scheme_err, const Error& host_err,
               std::initializer_list<std::string_view> schemes) {
  switch (base::CheckAddress(text, schemes)) {
    case base::AddressFault::kNone:
      return {};
    case base::AddressFault::kEmpty:
      return empty_err;
    case base::AddressFault::kScheme:
      return faults::With(scheme_err, std::string(text));
    case base::AddressFault::kHost:
      return faults::With(host_err, std::string(text));
  }
  return {};
}

}  // namespace

Error CheckSource(std::string_view source) {
  return CheckURL(source, faults::RuleSourceEmpty(), faults::RuleSourceScheme(), faults::RuleSourceHost(),
                  {"rtsp", "rtsps"});
}

Error CheckTarget(std::string_view target) {
  return CheckURL(target, faults::RuleTargetEmpty(), faults::RuleTargetScheme(), faults::RuleTargetHost(),
                  {"rtmp", "rtmps"});
}

std::string FreeID(const std::vector<Rule>& rules, const IDSource& ids) {
  return DrawID(ids, [&](const std::string& id) {
    return std::ranges::any_of(rules, [&](const Rule& r) { return r.id == id; });
  });
}

Error Rule::Validate() {
  name = base::Trim(name);
  source = base::Trim(source);
  target = base::Trim(target);
  if (id.empty()) id = NewID();
  if (name.empty()) return faults::New("rule.name_empty", faults::Of(faults::RuleNameEmpty())->Msg());
  if (Error e = CheckSource(source)) return e;
  if (Error e = CheckTarget(target)) return e;
  if (transport.empty()) {
    transport = "tcp";
  } else if (transport != "tcp" && transport != "udp") {
    return faults::With(faults::RuleTransportUnknown(), transport);
  }
  if (audio.empty()) {
    audio = "auto";
  } else if (audio != "aac" && audio != "auto" && audio != "copy" && audio != "none") {
    return faults::With(faults::RuleAudioUnknown(), audio);
  }
  return {};
}

Error Tls::Validate() {
  mode = base::Trim(mode);
  cert_file = base::Trim(cert_file);
  key_file = base::Trim(key_file);
  // Off is one value, the empty one, which is also what a file without the block reads as.
  if (mode.empty() || mode == kTlsOff) {
    *this = {};
    return {};
  }
  if (mode != kTlsOff && mode != kTlsSelfSigned && mode != kTlsFiles) {
    return faults::With(faults::WebTlsModeUnknown(), mode);
  }
  if (mode == kTlsFiles && cert_file.empty()) return faults::With(faults::WebTlsFileMissing(), "cert_file");
  if (mode == kTlsFiles && key_file.empty()) return faults::With(faults::WebTlsFileMissing(), "key_file");
  return {};
}

Error Token::Validate() {
  name = base::Trim(name);
  if (name.empty()) return faults::TokenNameEmpty();
  if (base::CodePoints(name) > kMaxTokenName) return faults::TokenNameLong();
  if (scope != "read" && scope != "admin") return faults::With(faults::TokenScopeUnknown(), scope);
  if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return faults::TokenHashInvalid();
  }
  return {};
}

bool Rule::SameRelaySettings(const Rule& o) const {
  return std::tie(source, target, transport, audio, transcode_hevc, on_demand, silent_audio, slate) ==
         std::tie(o.source, o.target, o.transport, o.audio, o.transcode_hevc, o.on_demand, o.silent_audio,
                  o.slate);
}

Error Config::Validate(const IDSource& ids) {
  if (web.bind.empty()) web.bind = "127.0.0.1";
  if (web.port == 0) web.port = 8787;
  if (web.port < 1 || web.port > 65535) return faults::With(faults::WebPortRange(), std::to_string(web.port));
  if (Error e = web.tls.Validate()) return e;
  if (lang.empty()) {
    lang = "en";
  } else if (lang != "en" && lang != "ru") {
    return faults::With(faults::ConfigLangUnknown(), lang);
  }
  std::set<std::string> seen;
  std::set<std::string> held;  // every identifier in the document, generated ones included
  for (const config::Rule& r : rules) held.insert(r.id);
  for (config::Rule& r : rules) {
    if (r.id.empty()) {
      r.id = DrawID(ids, [&](const std::string& id) { return held.contains(id); });
      held.insert(r.id);
    }
    if (Error e = r.Validate()) return base::Wrap("rule " + base::Quote(r.name), e);
    if (!seen.insert(r.id).second) return faults::With(faults::RuleIDDuplicate(), r.id);
  }
  std::set<std::string> token_ids;
  for (config::Token& t : auth.tokens) {
    if (t.id.empty()) return faults::With(faults::TokenIDDuplicate(), "");
    if (Error e = t.Validate()) return base::Wrap("token " + base::Quote(t.id), e);
    if (!token_ids.insert(t.id).second) return faults::With(faults::TokenIDDuplicate(), t.id);
  }
  return {};
}

}  // namespace tarvix::config
