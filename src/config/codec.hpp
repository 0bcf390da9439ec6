// A rule as JSON, for the settings file and the admin API alike: one writer of its members and
// one reader of a rule sent by a client. Messages of a failed read name the field the way the
// settings file's own reader does, under the request's record name ("ruleRequest.name").
// Pure functions; thread-safe.
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"

namespace tarvix::config {

// A rule as a client sends it: its settings, and whether it should run when the client said.
struct RuleRequest {
  config::Rule rule;            // the identifier stays empty: the client never chooses it
  std::optional<bool> enabled;  // absent or null: not given
};

// The members of r in the file's order, "id" first, into the object w has open.
void WriteRule(base::json::Writer& w, const Rule& r);

// Reads a request body's value into req: unknown keys and "id" are ignored, null changes
// nothing, a member of the wrong type fails.
base::Error DecodeRuleRequest(const boost::json::value& v, RuleRequest& req);

}  // namespace tarvix::config
