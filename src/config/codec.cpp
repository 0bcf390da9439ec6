#include "config/codec.hpp"

#include <deque>
#include <string>
#include <string_view>

namespace tarvix::config {
namespace bj = boost::json;
using base::Error;

namespace {

// How a rule record is named in messages, and whether its "id" is read.
struct RuleRecord {
  std::string_view type;    // "config.Rule"
  std::string_view prefix;  // "Rule", giving "Rule.name"
  bool reads_id;
};

constexpr RuleRecord kFileRule{"config.Rule", "Rule", true};
constexpr RuleRecord kRequestRule{"web.ruleRequest", "ruleRequest", false};

// Members present overwrite those of r; "enabled" goes to `enabled`, which the caller applies.
Error DecodeRuleAs(const bj::value& v, const RuleRecord& record, Rule& r, std::optional<bool>& enabled) {
  std::deque<std::string> names;  // the field names in messages; a deque keeps them in place
  auto where = [&](std::string_view key) -> std::string_view {
    return names.emplace_back(std::string(record.prefix) + "." + std::string(key));
  };
  using base::json::Bind;
  base::json::Field id = record.reads_id ? Bind("id", r.id, where("id"))
                                         : base::json::Field{"id", [](const bj::value&) { return Error(); }};
  std::string_view enabled_where = where("enabled");
  return base::json::DecodeObject(v, record.type,
                                  {id,
                                   Bind("name", r.name, where("name")),
                                   Bind("source", r.source, where("source")),
                                   Bind("target", r.target, where("target")),
                                   {"enabled",
                                    [&enabled, enabled_where](const bj::value& e) -> Error {
                                      if (!e.is_bool())
                                        return base::json::TypeError(e, enabled_where, "bool");
                                      enabled = e.get_bool();
                                      return {};
                                    }},
                                   Bind("transport", r.transport, where("transport")),
                                   Bind("audio", r.audio, where("audio")),
                                   Bind("transcode_hevc", r.transcode_hevc, where("transcode_hevc")),
                                   Bind("on_demand", r.on_demand, where("on_demand")),
                                   Bind("silent_audio", r.silent_audio, where("silent_audio")),
                                   Bind("slate", r.slate, where("slate"))});
}

// A whole number of seconds; `where` names the field in messages.
base::json::Field BindSeconds(std::string_view name, std::int64_t& out, std::string_view where) {
  return {name, [&out, where](const bj::value& v) -> Error {
            if (!v.is_int64()) return base::json::TypeError(v, where, "int64");
            out = v.get_int64();
            return {};
          }};
}

Error DecodeTokens(const bj::value& v, std::vector<Token>& out) {
  if (!v.is_array()) return base::json::TypeError(v, "Config.auth.tokens", "[]config.Token");
  out.clear();
  using base::json::Bind;
  for (const bj::value& item : v.get_array()) {
    Token t;
    if (Error e = base::json::DecodeObject(
            item, "config.Token",
            {Bind("id", t.id, "Token.id"), Bind("name", t.name, "Token.name"),
             Bind("scope", t.scope, "Token.scope"), Bind("hash", t.hash, "Token.hash"),
             BindSeconds("created", t.created, "Token.created"),
             BindSeconds("last_used", t.last_used, "Token.last_used")})) {
      return e;
    }
    out.push_back(std::move(t));
  }
  return {};
}

}  // namespace

void WriteRule(base::json::Writer& w, const Rule& r) {
  w.Key("id").String(r.id);
  w.Key("name").String(r.name);
  w.Key("source").String(r.source);
  w.Key("target").String(r.target);
  w.Key("enabled").Boolean(r.enabled);
  w.Key("transport").String(r.transport);
  w.Key("audio").String(r.audio);
  w.Key("transcode_hevc").Boolean(r.transcode_hevc);
  w.Key("on_demand").Boolean(r.on_demand);
  // Written only when on, so that a file from before these settings is rewritten as it was.
  if (r.silent_audio) w.Key("silent_audio").Boolean(true);
  if (r.slate) w.Key("slate").Boolean(true);
}

Error DecodeRuleRequest(const bj::value& v, RuleRequest& req) {
  return DecodeRuleAs(v, kRequestRule, req.rule, req.enabled);
}

std::string Encode(const Config& c) {
  base::json::Writer w(2);
  w.BeginObject();
  w.Key("version").Integer(c.version);
  w.Key("lang").String(c.lang);
  w.Key("web").BeginObject();
  w.Key("bind").String(c.web.bind);
  w.Key("port").Integer(c.web.port);
  // Written only when HTTPS is on, so that a file from before it is rewritten as it was.
  if (c.web.tls.On()) {
    w.Key("tls").BeginObject();
    w.Key("mode").String(c.web.tls.mode);
    w.Key("cert_file").String(c.web.tls.cert_file);
    w.Key("key_file").String(c.web.tls.key_file);
    w.EndObject();
  }
  w.EndObject();
  w.Key("auth").BeginObject();
  w.Key("password_hash").String(c.auth.password_hash);
  w.Key("session_secret").String(c.auth.session_secret);
  // Written only when there are any, so that a file from before tokens is rewritten as it was.
  if (!c.auth.tokens.empty()) {
    w.Key("tokens").BeginArray();
    for (const config::Token& t : c.auth.tokens) {
      w.BeginObject();
      w.Key("id").String(t.id);
      w.Key("name").String(t.name);
      w.Key("scope").String(t.scope);
      w.Key("hash").String(t.hash);
      w.Key("created").Integer(t.created);
      w.Key("last_used").Integer(t.last_used);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Key("rules").BeginArray();
  for (const config::Rule& r : c.rules) {
    w.BeginObject();
    WriteRule(w, r);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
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
              {Bind("bind", c.web.bind, "Config.web.bind"),
               Bind("port", c.web.port, "Config.web.port"),
               {"tls", [&c](const bj::value& t) {
                  return base::json::DecodeObject(
                      t, "config.Tls",
                      {Bind("mode", c.web.tls.mode, "Config.web.tls.mode"),
                       Bind("cert_file", c.web.tls.cert_file, "Config.web.tls.cert_file"),
                       Bind("key_file", c.web.tls.key_file, "Config.web.tls.key_file")});
                }}});
        }},
       {"auth",
        [&c](const bj::value& v) {
          return base::json::DecodeObject(
              v, "config.Auth",
              {Bind("password_hash", c.auth.password_hash, "Config.auth.password_hash"),
               Bind("session_secret", c.auth.session_secret, "Config.auth.session_secret"),
               {"tokens", [&c](const bj::value& t) { return DecodeTokens(t, c.auth.tokens); }}});
        }},
       {"rules", [&c](const bj::value& v) -> Error {
          if (!v.is_array()) return base::json::TypeError(v, "Config.rules", "[]config.Rule");
          c.rules.clear();
          for (const bj::value& item : v.get_array()) {
            config::Rule r;
            std::optional<bool> enabled;
            if (Error e = DecodeRuleAs(item, kFileRule, r, enabled)) return e;
            r.enabled = enabled.value_or(r.enabled);
            c.rules.push_back(std::move(r));
          }
          return {};
        }}});
  if (e) return base::Fail(e);
  return c;
}

}  // namespace tarvix::config
