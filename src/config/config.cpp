#include "config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
  c.Version = 1;
  c.Lang = "en";
  c.Web.Bind = "127.0.0.1";
  c.Web.Port = 8787;
  return c;
}

std::string DefaultPath() {
  const char* env = std::getenv("TARVIX_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/tarvix/config.json";
}

std::string randomHex(std::size_t n) {
  auto hex = base::random_hex(n);
  if (!hex) throw base::Fatal{"config: no source of randomness: " + hex.error().text()};
  return *hex;
}

std::string NewID() {
  return "r-" + randomHex(3);
}

namespace {

constexpr int kIDDraws = 1000;

template <class Taken>
std::string drawID(const IDSource& ids, Taken taken) {
  std::string id = ids();
  for (int draw = 1; draw < kIDDraws && taken(id); ++draw) id = ids();
  return id;
}

}  // namespace

std::string FreeID(const std::vector<Rule>& rules, const IDSource& ids) {
  return drawID(ids, [&](const std::string& id) {
    return std::ranges::any_of(rules, [&](const Rule& r) { return r.ID == id; });
  });
}

Error checkURL(std::string_view text, const Error& empty_err, const Error& scheme_err, const Error& host_err,
               std::initializer_list<std::string_view> schemes) {
  if (text.empty()) return empty_err;
  auto u = base::parse_url(text);
  if (!u) return faults::With(scheme_err, std::string(text));
  for (std::string_view s : schemes) {
    if (base::equal_fold(u->scheme, s)) {
      if (u->host.empty()) return faults::With(host_err, std::string(text));
      return {};
    }
  }
  return faults::With(scheme_err, std::string(text));
}

Error Rule::Validate() {
  Name = base::trim(Name);
  Source = base::trim(Source);
  Target = base::trim(Target);
  if (ID.empty()) ID = NewID();
  if (Name.empty()) return faults::New("rule.name_empty", faults::Of(faults::RuleNameEmpty())->msg());
  if (Error e = checkURL(Source, faults::RuleSourceEmpty(), faults::RuleSourceScheme(),
                         faults::RuleSourceHost(), {"rtsp", "rtsps"})) {
    return e;
  }
  if (Error e = checkURL(Target, faults::RuleTargetEmpty(), faults::RuleTargetScheme(),
                         faults::RuleTargetHost(), {"rtmp", "rtmps"})) {
    return e;
  }
  if (Transport.empty()) {
    Transport = "tcp";
  } else if (Transport != "tcp" && Transport != "udp") {
    return faults::With(faults::RuleTransportUnknown(), Transport);
  }
  if (Audio.empty()) {
    Audio = "auto";
  } else if (Audio != "aac" && Audio != "auto" && Audio != "copy" && Audio != "none") {
    return faults::With(faults::RuleAudioUnknown(), Audio);
  }
  return {};
}

Error Config::Validate(const IDSource& ids) {
  if (Web.Bind.empty()) Web.Bind = "127.0.0.1";
  if (Web.Port == 0) Web.Port = 8787;
  if (Web.Port < 1 || Web.Port > 65535) return faults::With(faults::WebPortRange(), std::to_string(Web.Port));
  if (Lang.empty()) {
    Lang = "en";
  } else if (Lang != "en" && Lang != "ru") {
    return faults::With(faults::ConfigLangUnknown(), Lang);
  }
  std::set<std::string> seen;
  std::set<std::string> held;  // every identifier in the document, generated ones included
  for (const config::Rule& r : Rules) held.insert(r.ID);
  for (config::Rule& r : Rules) {
    if (r.ID.empty()) {
      r.ID = drawID(ids, [&](const std::string& id) { return held.contains(id); });
      held.insert(r.ID);
    }
    if (Error e = r.Validate()) return base::wrap("rule " + base::quote(r.Name), e);
    if (!seen.insert(r.ID).second) return faults::With(faults::RuleIDDuplicate(), r.ID);
  }
  return {};
}

std::string Encode(const Config& c) {
  base::json::Writer w(2);
  w.begin_object();
  w.key("version").integer(c.Version);
  w.key("lang").string(c.Lang);
  w.key("web").begin_object();
  w.key("bind").string(c.Web.Bind);
  w.key("port").integer(c.Web.Port);
  w.end_object();
  w.key("auth").begin_object();
  w.key("password_hash").string(c.Auth.PasswordHash);
  w.key("session_secret").string(c.Auth.SessionSecret);
  w.end_object();
  w.key("rules").begin_array();
  for (const config::Rule& r : c.Rules) {
    w.begin_object();
    w.key("id").string(r.ID);
    w.key("name").string(r.Name);
    w.key("source").string(r.Source);
    w.key("target").string(r.Target);
    w.key("enabled").boolean(r.Enabled);
    w.key("transport").string(r.Transport);
    w.key("audio").string(r.Audio);
    w.key("transcode_hevc").boolean(r.TranscodeHEVC);
    w.key("on_demand").boolean(r.OnDemand);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take() + "\n";
}

Error DecodeRule(const bj::value& v, config::Rule& r) {
  using base::json::field;
  return base::json::decode_object(
      v, "config.Rule",
      {field("id", r.ID, "Rule.id"), field("name", r.Name, "Rule.name"),
       field("source", r.Source, "Rule.source"), field("target", r.Target, "Rule.target"),
       field("enabled", r.Enabled, "Rule.enabled"), field("transport", r.Transport, "Rule.transport"),
       field("audio", r.Audio, "Rule.audio"), field("transcode_hevc", r.TranscodeHEVC, "Rule.transcode_hevc"),
       field("on_demand", r.OnDemand, "Rule.on_demand")});
}

base::Result<Config> Decode(std::string_view text) {
  auto parsed = base::json::parse_exact(text);
  if (!parsed) return base::fail(parsed.error());
  Config c;
  using base::json::field;
  Error e = base::json::decode_object(
      *parsed, "config.Config",
      {field("version", c.Version, "Config.version"),
       field("lang", c.Lang, "Config.lang"),
       {"web",
        [&c](const bj::value& v) {
          return base::json::decode_object(
              v, "config.Web",
              {field("bind", c.Web.Bind, "Config.web.bind"), field("port", c.Web.Port, "Config.web.port")});
        }},
       {"auth",
        [&c](const bj::value& v) {
          return base::json::decode_object(
              v, "config.Auth",
              {field("password_hash", c.Auth.PasswordHash, "Config.auth.password_hash"),
               field("session_secret", c.Auth.SessionSecret, "Config.auth.session_secret")});
        }},
       {"rules", [&c](const bj::value& v) -> Error {
          if (!v.is_array()) return base::json::type_error(v, "Config.rules", "[]config.Rule");
          c.Rules.clear();
          for (const bj::value& item : v.get_array()) {
            config::Rule r;
            if (Error e = DecodeRule(item, r)) return e;
            c.Rules.push_back(std::move(r));
          }
          return {};
        }}});
  if (e) return base::fail(e);
  return c;
}

}  // namespace tarvix::config
