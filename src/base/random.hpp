// The system's cryptographic random source.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tarvix::base {

// n random bytes as 2n lower-case hex digits, or the source's failure.
Result<std::string> RandomHex(std::size_t n);

}  // namespace tarvix::base
