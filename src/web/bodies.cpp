// Request bodies as the endpoints read them.
#include "web/server.hpp"

#include "config/codec.hpp"
#include "web/detail.hpp"

namespace tarvix::web {
using base::Error;
namespace bj = boost::json;

// Each case decodes into a local record that is then dropped: the caller gets only the result and
// any error reply in w. A new BodyKind needs its own case here.
bool detail::ReadBody(http::Response& w, const http::Request& r, BodyKind kind) {
  switch (kind) {
    case BodyKind::kPassword: {
      PasswordRequest req;
      return Server::ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); });
    }
    case BodyKind::kRule: {
      config::RuleRequest req;
      return Server::ReadJSON(w, r, [&](const bj::value& v) { return config::DecodeRuleRequest(v, req); });
    }
    case BodyKind::kSettings: {
      SettingsRequest req;
      return Server::ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); });
    }
    case BodyKind::kToken: {
      TokenRequest req;
      return Server::ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); });
    }
  }
  // Reached only with a value outside the enumerators; w is then left without a reply.
  return false;
}

}  // namespace tarvix::web
