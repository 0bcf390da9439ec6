// Inside the web library: the request-body reader of the endpoints, open to the library's fuzz
// target and tests. Not part of the library's interface.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "http/http.hpp"

namespace tarvix::web::detail {

// The request records the endpoints read: the password forms, a rule, the settings, a token.
enum class BodyKind { kPassword, kRule, kSettings, kToken };

// The bodies of the password forms (setup, login, password change) and of the settings.
struct PasswordRequest {
  std::string password, old_password, new_password;

  base::Error Decode(const boost::json::value& v) {
    using base::json::Bind;
    return base::json::DecodeObject(v, "web.passwordRequest",
                                    {Bind("password", password, "passwordRequest.password"),
                                     Bind("old_password", old_password, "passwordRequest.old_password"),
                                     Bind("new_password", new_password, "passwordRequest.new_password")});
  }
};

struct SettingsRequest {
  std::string bind;
  std::int64_t port = 0;  // a whole number of any size; the range is the settings' rule
  std::string lang;
  std::string tls_mode;  // empty: unchanged

  base::Error Decode(const boost::json::value& v) {
    using base::json::Bind;
    return base::json::DecodeObject(v, "web.settingsRequest",
                                    {Bind("bind", bind, "settingsRequest.bind"),
                                     Bind("tls_mode", tls_mode, "settingsRequest.tls_mode"),
                                     {"port",
                                      [this](const boost::json::value& p) -> base::Error {
                                        if (!p.is_int64())
                                          return base::json::TypeError(p, "settingsRequest.port", "int");
                                        port = p.get_int64();
                                        return {};
                                      }},
                                     Bind("lang", lang, "settingsRequest.lang")});
  }
};

// The body of a new API token.
struct TokenRequest {
  std::string name, scope;

  base::Error Decode(const boost::json::value& v) {
    using base::json::Bind;
    return base::json::DecodeObject(
        v, "web.tokenRequest",
        {Bind("name", name, "tokenRequest.name"), Bind("scope", scope, "tokenRequest.scope")});
  }
};

// Reads r's body into a record of the given kind exactly as its endpoints do: true, or false
// with the 400 "request.malformed" reply written to w.
bool ReadBody(http::Response& w, const http::Request& r, BodyKind kind);

}  // namespace tarvix::web::detail
