// Inside the web library: the request-body reader of the endpoints, open to the library's fuzz
// target and tests. Not part of the library's interface.
#pragma once

#include "http/http.hpp"

namespace tarvix::web::detail {

// The request records the endpoints read: the password forms, a rule, the settings.
enum class BodyKind { kPassword, kRule, kSettings };

// Reads r's body into a record of the given kind exactly as its endpoints do: true, or false
// with the 400 "request.malformed" reply written to w.
bool ReadBody(http::Response& w, const http::Request& r, BodyKind kind);

}  // namespace tarvix::web::detail
