#include "base/json.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

namespace tarvix::base::json {
namespace bj = boost::json;

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xf];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // Each byte of an invalid UTF-8 sequence becomes U+FFFD.
    auto [cp, n] = decode_utf8(s, i);
    if (cp < 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

void Writer::newline() {
  out_ += '\n';
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_ > 0) newline();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true});
  return *this;
}

Writer& Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

Writer& Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  out_ += quote(k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view v) {
  before_value();
  out_ += quote(v);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::number(double x) {
  before_value();
  char b[64];
  double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::scientific);
    std::string s(b, r.ptr);
    auto e = s.find('e');
    // Go writes a two-digit exponent without its leading zero: 1e-07 -> 1e-7.
    if (s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
    out_ += s;
  } else {
    auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::fixed);
    out_.append(b, r.ptr);
  }
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  before_value();
  out_ += encoded;
  return *this;
}

Writer& Writer::value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return null();
    case bj::kind::bool_:
      return boolean(v.get_bool());
    case bj::kind::int64:
      return integer(v.get_int64());
    case bj::kind::uint64:
      return uinteger(v.get_uint64());
    case bj::kind::double_:
      return number(v.get_double());
    case bj::kind::string:
      return string(v.get_string());
    case bj::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) value(e);
      return end_array();
    case bj::kind::object:
      begin_object();
      for (const auto& m : v.get_object()) {
        key(m.key());
        value(m.value());
      }
      return end_object();
  }
  return *this;
}

namespace {

// A byte as Go's decoder quotes it in messages: 'x', '\'', '\x01'.
std::string char_literal(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

// Boost.JSON's error texts in the words Go's decoder uses for the same faults.
std::string decode_message(const boost::system::error_code& ec, std::string_view text, std::size_t at) {
  if (ec == bj::error::incomplete) return "unexpected end of JSON input";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (at < text.size()) {
    char c = text[at];
    return fmt::format("invalid character {} looking for beginning of value", char_literal(c));
  }
  return ec.message();
}

}  // namespace

Result<bj::value> parse_one(std::string_view text, std::size_t* consumed) {
  bj::parse_options opt;
  opt.max_depth = 10000;
  bj::stream_parser p(bj::storage_ptr(), opt);
  boost::system::error_code ec;
  std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return fail(Error::plain(decode_message(ec, text, n)));
  if (consumed) *consumed = n;
  return p.release();
}

Result<bj::value> parse_exact(std::string_view text) {
  std::size_t used = 0;
  auto v = parse_one(text, &used);
  if (!v) return v;
  if (used < text.size()) {
    return fail(
        Error::plain(fmt::format("invalid character {} after top-level value", char_literal(text[used]))));
  }
  return v;
}

namespace {
std::string_view kind_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    default:
      return "null";
  }
}
}  // namespace

Error type_error(const bj::value& v, std::string_view where, std::string_view type) {
  std::string what =
      v.is_number() ? fmt::format("{} {}", kind_name(v), bj::serialize(v)) : std::string(kind_name(v));
  return Error::plain(
      fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", what, where, type));
}

Error decode_object(const bj::value& v, std::string_view type, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error::plain(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", kind_name(v), type));
  }
  for (const auto& m : v.get_object()) {
    if (m.value().is_null()) continue;
    // An exact match wins over a case-insensitive one, as in Go.
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == m.key()) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const Field& f : fields) {
        if (f.name.size() == m.key().size()) {
          bool same = true;
          for (std::size_t i = 0; same && i < f.name.size(); ++i) {
            same = std::tolower(static_cast<unsigned char>(f.name[i])) ==
                   std::tolower(static_cast<unsigned char>(m.key()[i]));
          }
          if (same) {
            match = &f;
            break;
          }
        }
      }
    }
    if (!match) continue;
    if (Error e = match->set(m.value())) return e;
  }
  return {};
}

Field field(std::string_view name, std::string& out, std::string_view where) {
  return {name, [&out, where](const bj::value& v) -> Error {
            if (!v.is_string()) return type_error(v, where, "string");
            out = std::string(v.get_string());
            return {};
          }};
}

Field field(std::string_view name, std::int32_t& out, std::string_view where) {
  return {name, [&out, where](const bj::value& v) -> Error {
            if (!v.is_int64() || v.get_int64() < INT32_MIN || v.get_int64() > INT32_MAX) {
              return type_error(v, where, "int");
            }
            out = static_cast<std::int32_t>(v.get_int64());
            return {};
          }};
}

Field field(std::string_view name, bool& out, std::string_view where) {
  return {name, [&out, where](const bj::value& v) -> Error {
            if (!v.is_bool()) return type_error(v, where, "bool");
            out = v.get_bool();
            return {};
          }};
}

}  // namespace tarvix::base::json
