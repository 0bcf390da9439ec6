// The system's cryptographic random source.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::base {

// n random bytes as 2n lower-case hex digits, or the source's failure.
Result<std::string> RandomHex(std::size_t n);
// RandomHex for what cannot go on without it: throws Fatal "<area>: no source of randomness: ..."
// when the source fails.
std::string MustRandomHex(std::string_view area, std::size_t n);

}  // namespace tarvix::base
