// Request bodies through the endpoints' own reader: every body is either taken or answered with
// one well-formed 400 "request.malformed" reply; a body cut at the limit or broken also closes
// the connection. The first byte picks the record, whether the server cut the body and whether
// the body is declared as JSON; anything else is answered 415 "request.not_json" before reading.
#include "base/json.hpp"
#include "faults/faults.hpp"
#include "fuzz/check.hpp"
#include "web/detail.hpp"
#include "web/server.hpp"

using namespace tarvix;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t flags = data[0];
  http::Request req;
  req.method = "POST";
  req.body = std::string(fuzz::Text(data + 1, size - 1));
  req.body_truncated = (flags & 4) != 0;
  if (flags & 8) req.body_error = "malformed chunked encoding";
  bool json = (flags & 16) == 0;
  if (json) req.headers.emplace_back("Content-Type", "application/json");
  auto kind = static_cast<web::detail::BodyKind>(flags & 3);

  http::Response w;
  bool taken = web::detail::ReadBody(w, req, kind);
  bool over = req.body_truncated || req.body.size() > web::kMaxBody;
  if (!json) {
    Check(!taken && w.status == 415, "a body not declared as JSON is refused with 415");
    auto reply = base::json::ParseExact(w.body);
    const auto* code = reply && reply->is_object() ? reply->get_object().if_contains("code") : nullptr;
    Check(code && code->is_string() && code->get_string() == faults::Of(faults::RequestNotJSON())->Code(),
          "the code is request.not_json");
    return 0;
  }
  if (taken) {
    Check(w.body.empty() && w.status == 200, "a taken body writes no reply");
    Check(req.body_error.empty(), "a body that could not be read is never taken");
    // A value that ends within the limit is taken even when more followed it, but the rest was
    // never read, so the connection cannot go on.
    Check(w.close == over, "the connection closes exactly when the body was cut");
    return 0;
  }
  Check(w.status == 400, "a refused body is answered with 400");
  Check(w.close == (over || !req.body_error.empty()),
        "the connection closes exactly when the body was not read");
  Check(w.body.ends_with("\n"), "the reply ends with a line feed");
  auto reply = base::json::ParseExact(w.body);
  Check(reply.has_value() && reply->is_object(), "the reply is one JSON object");
  const auto& o = reply->get_object();
  Check(o.size() == 2, "the reply has an error and a code, no detail");
  const auto* code = o.if_contains("code");
  const auto* error = o.if_contains("error");
  Check(code && code->is_string() && code->get_string() == "request.malformed",
        "the code is request.malformed");
  Check(
      error && error->is_string() && std::string_view(error->get_string()).starts_with("malformed request: "),
      "the error reads malformed request: and the decoder's words");
  return 0;
}
