// The settings endpoints: the listen address and port, HTTPS, and the language.
#include "web/server.hpp"

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "faults/faults.hpp"
#include "web/detail.hpp"

namespace tarvix::web {
using base::Error;
namespace bj = boost::json;

using detail::SettingsRequest;

// ---- settings ------------------------------------------------------------------------------

void Server::HandleGetSettings(http::Response& w, const http::Request&) {
  const auto cfg = cfg_.Snapshot();
  const config::Config& c = *cfg;
  base::json::Writer j;
  j.BeginObject();
  j.Key("bind").String(c.web.bind);
  j.Key("port").Integer(c.web.port);
  j.Key("lang").String(c.lang);
  {
    std::lock_guard lk(tls_mu_);
    j.Key("tls").BeginObject();
    j.Key("mode").String(c.web.tls.On() ? c.web.tls.mode : config::kTlsOff);
    j.Key("active").String(tls_mode_);
    j.Key("fingerprint").String(tls_fingerprint_);
    j.EndObject();
  }
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

void Server::SetTlsInUse(std::string mode, std::string fingerprint) {
  std::lock_guard lk(tls_mu_);
  tls_mode_ = std::move(mode);
  tls_fingerprint_ = std::move(fingerprint);
}

void Server::HandlePutSettings(http::Response& w, const http::Request& r) {
  SettingsRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  std::string bind = base::Trim(req.bind);
  if (bind != "127.0.0.1" && bind != "0.0.0.0") {
    return Fail(w, 400, faults::WebBindInvalid());
  }
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    if (req.port < INT32_MIN || req.port > INT32_MAX) {
      return faults::With(faults::WebPortRange(), std::to_string(req.port));
    }
    c.web.bind = bind;
    c.web.port = static_cast<std::int32_t>(req.port);
    if (!req.lang.empty()) c.lang = req.lang;
    // "files" stays possible only with the paths set by hand; validation says what is missing.
    if (!req.tls_mode.empty()) c.web.tls.mode = req.tls_mode;
    return {};
  });
  if (err) return Fail(w, 400, err);
  WriteOK(w);
}

}  // namespace tarvix::web
