// Reading the reference vector files in tests/base/data.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::testing {

// Undoes the C-style escapes of a double-quoted literal (quotes included): \xNN, \\, \", \t,
// \n, \r.
inline std::string UnescapeLiteral(std::string_view lit) {
  std::string out;
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = lit[++i];
    switch (e) {
      case 'x':
        out += static_cast<char>(std::stoi(std::string(lit.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += e;
    }
  }
  return out;
}

}  // namespace tarvix::testing
