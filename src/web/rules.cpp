// The rule endpoints: the list, changes (written to the store, then handed to the supervisor)
// and each rule's log.
#include "web/server.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/codec.hpp"
#include "faults/faults.hpp"

namespace tarvix::web {
using base::Error;
namespace bj = boost::json;

// ---- rules ---------------------------------------------------------------------------------

std::shared_ptr<const Server::EncodedRules> Server::RulesOf(std::shared_ptr<const config::Config> cfg,
                                                            bool masked) {
  std::shared_ptr<const EncodedRules>& kept = masked ? masked_rules_ : rules_;
  {
    std::lock_guard lk(rules_mu_);
    if (kept && kept->snapshot == cfg) return kept;
  }
  auto enc = std::make_shared<EncodedRules>();
  enc->heads.reserve(cfg->rules.size());
  for (const config::Rule& rule : cfg->rules) {
    base::json::Writer j;
    j.BeginObject();
    if (masked) {
      config::WriteRule(j, supervisor::MaskedSettings(rule));
    } else {
      config::WriteRule(j, rule);
    }
    j.Key("status");
    // What comes before the rule in the array: its start, or the end of the rule before.
    enc->heads.push_back((enc->heads.empty() ? "[" : "},") + j.Take());
  }
  enc->snapshot = std::move(cfg);
  std::lock_guard lk(rules_mu_);
  kept = enc;
  return enc;
}

void Server::HandleListRules(http::Response& w, const http::Request& r) {
  // A read token sees the addresses as the status shows them; whoever may change a rule (the
  // panel, an admin token) gets them as stored, to edit.
  std::shared_ptr<const EncodedRules> enc = RulesOf(cfg_.Snapshot(), !MayChange(r));
  const std::vector<config::Rule>& rules = enc->snapshot->rules;
  std::vector<std::shared_ptr<const std::string>> statuses = sup_.StatusJson(rules);
  // The array of objects a JSON writer would make, sent from the kept encodings as they are:
  // each rule's members, then its status. Nothing is copied into one body, which at some 100
  // KB a request cost more than everything else the reply takes.
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.status = 200;
  w.pieces.reserve(2 * rules.size() + 1);
  w.keep.reserve(rules.size() + 1);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::shared_ptr<const std::string> status = std::move(statuses[i]);
    if (!status) {
      supervisor::Status fallback;
      fallback.id = rules[i].id;
      status = std::make_shared<const std::string>(fallback.Json());
    }
    w.pieces.push_back(enc->heads[i]);
    w.pieces.push_back(*status);
    w.keep.push_back(std::move(status));
  }
  w.pieces.push_back(rules.empty() ? "[]\n" : "}]\n");
  w.keep.push_back(std::move(enc));
}

void Server::HandleCreateRule(http::Response& w, const http::Request& r) {
  config::RuleRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return config::DecodeRuleRequest(v, req); })) return;
  config::Rule rule = req.rule;
  rule.enabled = req.enabled.value_or(true);
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    // Drawn under the store's lock, so no other create can take the same identifier meanwhile.
    rule.id = config::FreeID(c.rules, ids_);
    c.rules.push_back(rule);
    return {};
  });
  if (err) return Fail(w, 400, err);
  Sync();
  // The record as built from the request; the stored copy holds the normalised values.
  base::json::Writer j;
  j.BeginObject();
  config::WriteRule(j, rule);
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

void Server::HandleUpdateRule(http::Response& w, const http::Request& r) {
  std::string id = r.Param("id");
  config::RuleRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return config::DecodeRuleRequest(v, req); })) return;
  Respond(w, UpdateRule(id, [&](config::Rule& rule) {
            // Every setting from the request; the identifier stays, and so does the enabled
            // flag unless the request gives one.
            config::Rule updated = req.rule;
            updated.id = rule.id;
            updated.enabled = req.enabled.value_or(rule.enabled);
            rule = std::move(updated);
          }));
}

void Server::HandleDeleteRule(http::Response& w, const http::Request& r) {
  std::string id = r.Param("id");
  Respond(w, cfg_.Update([&](config::Config& c) -> Error {
    auto it = std::ranges::find(c.rules, id, &config::Rule::id);
    if (it == c.rules.end()) return faults::RuleNotFound();
    c.rules.erase(it);
    return {};
  }));
}

void Server::HandleStartRule(http::Response& w, const http::Request& r) {
  Respond(w, UpdateRule(r.Param("id"), [](config::Rule& rule) { rule.enabled = true; }));
}

void Server::HandleStopRule(http::Response& w, const http::Request& r) {
  Respond(w, UpdateRule(r.Param("id"), [](config::Rule& rule) { rule.enabled = false; }));
}

void Server::HandleRuleLog(http::Response& w, const http::Request& r) {
  std::string id = r.Param("id");
  if (!cfg_.Rule(id)) return Fail(w, 404, faults::RuleNotFound());
  std::optional<std::vector<std::string>> lines = sup_.Log(id);
  base::json::Writer j;
  j.BeginObject().Key("lines");
  if (!lines || lines->empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const std::string& line : *lines) j.String(line);
    j.EndArray();
  }
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

Error Server::UpdateRule(const std::string& id, const std::function<void(config::Rule&)>& change) {
  return cfg_.Update([&](config::Config& c) -> Error {
    auto it = std::ranges::find(c.rules, id, &config::Rule::id);
    if (it == c.rules.end()) return faults::RuleNotFound();
    change(*it);
    return {};
  });
}

void Server::Respond(http::Response& w, const Error& err) {
  if (faults::Is(err, faults::RuleNotFound())) return Fail(w, 404, err);
  if (err) return Fail(w, 400, err);
  Sync();
  WriteOK(w);
}

void Server::Sync() {
  // One step with respect to every other sync: the list applied last is never older than one
  // applied before it.
  std::lock_guard lock(sync_mu_);
  sup_.Apply(cfg_.Rules());
}

}  // namespace tarvix::web
