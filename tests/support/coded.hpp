// Reading the coded part of an error in assertions.
#pragma once

#include <string>

#include "base/error.hpp"
#include "faults/faults.hpp"

namespace tarvix::testing {

// The code, or "uncoded: " + the text for an error without one, or "" for no error.
inline std::string code_of(const base::Error& e) {
  const auto* c = faults::Of(e);
  return c ? c->code() : (e ? "uncoded: " + e.text() : "");
}
inline std::string detail_of(const base::Error& e) {
  const auto* c = faults::Of(e);
  return c ? c->detail() : "";
}
inline std::string msg_of(const base::Error& e) {
  const auto* c = faults::Of(e);
  return c ? c->msg() : "";
}

}  // namespace tarvix::testing
