// The account endpoints: state, first password, login, logout, password change.
#include "web/server.hpp"

#include <optional>
#include <string>

#include "base/json.hpp"
#include "faults/faults.hpp"
#include "web/detail.hpp"

namespace tarvix::web {
using base::Error;
namespace bj = boost::json;

using detail::PasswordRequest;

// ---- account -------------------------------------------------------------------------------

void Server::HandleState(http::Response& w, const http::Request& r) {
  // This handler turns nobody away: a caller without a session gets the same fields, with
  // "authenticated" false.
  base::json::Writer j;
  j.BeginObject();
  j.Key("needs_setup").Boolean(auth_.NeedsSetup());
  j.Key("authenticated").Boolean(Authorized(r));
  j.Key("version").String(version_);
  j.Key("lang").String(cfg_.Snapshot()->lang);
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

void Server::HandleSetup(http::Response& w, const http::Request& r) {
  PasswordRequest req;
  // On false, ReadJSON has already written the error reply to w, so nothing may be added here.
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  if (Error e = auth_.SetInitialPassword(req.password)) return Fail(w, 400, e);
  auto token = auth_.Login(req.password);
  // The password was accepted a moment ago, so a failed login is the server's fault: 500, not 401.
  if (!token) return Fail(w, 500, token.error());
  SetSession(w, *token);
  WriteOK(w);
}

void Server::HandleLogin(http::Response& w, const http::Request& r) {
  PasswordRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  auto token = auth_.Login(req.password);
  if (!token) {
    // A lockout gets its own status, 429, so a client can tell "wait" from a refused password,
    // 401.
    if (faults::Is(token.error(), faults::AuthLocked())) return Fail(w, 429, token.error());
    return Fail(w, 401, token.error());
  }
  SetSession(w, *token);
  WriteOK(w);
}

void Server::HandleLogout(http::Response& w, const http::Request& r) {
  // Without a session cookie there is nothing to end, but the reply still succeeds and clears the
  // cookie.
  if (std::optional<std::string> token = r.Cookie(kSessionCookie)) auth_.Logout(*token);
  // A browser deletes a cookie only if name and path match the stored one, so these must agree
  // with what SetSession sends.
  http::Cookie c;
  c.name = kSessionCookie;
  c.path = "/";
  c.max_age = -1;  // Max-Age=0: delete now
  c.http_only = true;
  c.same_site = "Strict";
  w.headers.emplace_back("Set-Cookie", c.Text());
  WriteOK(w);
}

void Server::HandlePassword(http::Response& w, const http::Request& r) {
  PasswordRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  if (Error e = auth_.ChangePassword(req.old_password, req.new_password)) {
    return Fail(w, faults::Is(e, faults::AuthLocked()) ? 429 : 400, e);
  }
  // The new hash signs sessions from now on: give this browser a session under it.
  auto token = auth_.Login(req.new_password);
  // The new password is already in force here, so this failure does not undo the change.
  if (!token) return Fail(w, 500, token.error());
  SetSession(w, *token);
  WriteOK(w);
}

}  // namespace tarvix::web
