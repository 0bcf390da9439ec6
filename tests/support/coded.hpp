// Reading the coded part of an error in assertions.
#pragma once

#include <string>

#include "base/error.hpp"
#include "faults/faults.hpp"

namespace tarvix::testing {

// The code, or "uncoded: " + the text for an error without one, or "" for no error.
inline std::string CodeOf(const base::Error& e) {
  const auto* c = faults::Of(e);
  return c ? c->Code() : (e ? "uncoded: " + e.Text() : "");
}
inline std::string DetailOf(const base::Error& e) {
  const auto* c = faults::Of(e);
  return c ? c->Detail() : "";
}
inline std::string MsgOf(const base::Error& e) {
  const auto* c = faults::Of(e);
  return c ? c->Msg() : "";
}

}  // namespace tarvix::testing
