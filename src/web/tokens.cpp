// The API token endpoints: the list, a new token (shown this once) and revocation. Only a panel
// session reaches them.
#include "web/server.hpp"

#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "faults/faults.hpp"
#include "web/detail.hpp"

namespace tarvix::web {
using base::Error;
namespace bj = boost::json;

using detail::TokenRequest;

// ---- tokens --------------------------------------------------------------------------------

void Server::HandleListTokens(http::Response& w, const http::Request&) {
  base::json::Writer j;
  j.BeginArray();
  for (const auth::TokenInfo& t : auth_.Tokens()) {
    j.BeginObject();
    j.Key("id").String(t.id);
    j.Key("name").String(t.name);
    j.Key("scope").String(auth::ScopeName(t.scope));
    j.Key("created").String(base::FormatRfc3339(t.created));
    j.Key("last_used");
    if (t.last_used) {
      j.String(base::FormatRfc3339(*t.last_used));
    } else {
      j.Null();
    }
    j.EndObject();
  }
  j.EndArray();
  WriteJSON(w, 200, j.Take());
}

void Server::HandleCreateToken(http::Response& w, const http::Request& r) {
  TokenRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  std::optional<auth::Scope> scope = auth::ParseScope(req.scope);
  if (!scope) return Fail(w, 400, faults::With(faults::TokenScopeUnknown(), req.scope));
  auto made = auth_.CreateToken(req.name, *scope);
  if (!made) return Fail(w, faults::Is(made.error(), faults::TokenLimit()) ? 409 : 400, made.error());
  base::json::Writer j;
  j.BeginObject().Key("id").String(made->id).Key("token").String(made->token).EndObject();
  WriteJSON(w, 200, j.Take());
}

void Server::HandleRevokeToken(http::Response& w, const http::Request& r) {
  Error err = auth_.RevokeToken(r.Param("id"));
  if (faults::Is(err, faults::TokenNotFound())) return Fail(w, 404, err);
  if (err) return Fail(w, 400, err);
  WriteOK(w);
}

}  // namespace tarvix::web
