#include "config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "faults/faults.hpp"

namespace tarvix::config {
namespace bj = boost::json;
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
  if (Error e = CheckURL(source, faults::RuleSourceEmpty(), faults::RuleSourceScheme(),
                         faults::RuleSourceHost(), {"rtsp", "rtsps"})) {
    return e;
  }
  if (Error e = CheckURL(target, faults::RuleTargetEmpty(), faults::RuleTargetScheme(),
                         faults::RuleTargetHost(), {"rtmp", "rtmps"})) {
    return e;
  }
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

Error Config::Validate(const IDSource& ids) {
  if (web.bind.empty()) web.bind = "127.0.0.1";
  if (web.port == 0) web.port = 8787;
  if (web.port < 1 || web.port > 65535) return faults::With(faults::WebPortRange(), std::to_string(web.port));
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
  return {};
}

std::string Encode(const Config& c) {
  base::json::Writer w(2);
  w.BeginObject();
  w.Key("version").Integer(c.version);
  w.Key("lang").String(c.lang);
  w.Key("web").BeginObject();
  w.Key("bind").String(c.web.bind);
  w.Key("port").Integer(c.web.port);
  w.EndObject();
  w.Key("auth").BeginObject();
  w.Key("password_hash").String(c.auth.password_hash);
  w.Key("session_secret").String(c.auth.session_secret);
  w.EndObject();
  w.Key("rules").BeginArray();
  for (const config::Rule& r : c.rules) {
    w.BeginObject();
    w.Key("id").String(r.id);
    w.Key("name").String(r.name);
    w.Key("source").String(r.source);
    w.Key("target").String(r.target);
    w.Key("enabled").Boolean(r.enabled);
    w.Key("transport").String(r.transport);
    w.Key("audio").String(r.audio);
    w.Key("transcode_hevc").Boolean(r.transcode_hevc);
    w.Key("on_demand").Boolean(r.on_demand);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

Error DecodeRule(const bj::value& v, config::Rule& r) {
  using base::json::Bind;
  return base::json::DecodeObject(
      v, "config.Rule",
      {Bind("id", r.id, "Rule.id"), Bind("name", r.name, "Rule.name"),
       Bind("source", r.source, "Rule.source"), Bind("target", r.target, "Rule.target"),
       Bind("enabled", r.enabled, "Rule.enabled"), Bind("transport", r.transport, "Rule.transport"),
       Bind("audio", r.audio, "Rule.audio"), Bind("transcode_hevc", r.transcode_hevc, "Rule.transcode_hevc"),
       Bind("on_demand", r.on_demand, "Rule.on_demand")});
}

base::Result<Config> Decode(std::string_view text) {
  auto parsed = base::json::ParseExact(text);
  if (!parsed) return base::Fail(parsed.error());
  Config c;
  using base::json::Bind;
  Error e = base::json::DecodeObject(
      *parsed, "config.Config",
      {Bind("version", c.version, "Config.version"),
       Bind("lang", c.lang, "Config.lang"),
       {"web",
        [&c](const bj::value& v) {
          return base::json::DecodeObject(
              v, "config.Web",
              {Bind("bind", c.web.bind, "Config.web.bind"), Bind("port", c.web.port, "Config.web.port")});
        }},
       {"auth",
        [&c](const bj::value& v) {
          return base::json::DecodeObject(
              v, "config.Auth",
              {Bind("password_hash", c.auth.password_hash, "Config.auth.password_hash"),
               Bind("session_secret", c.auth.session_secret, "Config.auth.session_secret")});
        }},
       {"rules", [&c](const bj::value& v) -> Error {
          if (!v.is_array()) return base::json::TypeError(v, "Config.rules", "[]config.Rule");
          c.rules.clear();
          for (const bj::value& item : v.get_array()) {
            config::Rule r;
            if (Error e = DecodeRule(item, r)) return e;
            c.rules.push_back(std::move(r));
          }
          return {};
        }}});
  if (e) return base::Fail(e);
  return c;
}

}  // namespace tarvix::config
