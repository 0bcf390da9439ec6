#include "base/json.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

namespace tarvix::base::json {
namespace bj = boost::json;

namespace {

// Printable ASCII that JSON and an HTML page both take as it is.
constexpr bool PlainByte(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Appends s quoted to out; the writer's strings go straight into its buffer this way.
void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  static constexpr ShortEscape kEscapes[] = {{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Most text needs no escape: copy each plain run at once.
    std::size_t run = i;
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!AppendShortEscape(out, b, kEscapes)) {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
      ++i;
      continue;
    }
    // Each byte of an invalid UTF-8 sequence becomes U+FFFD.
    auto [cp, n] = DecodeUtf8(s, i);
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
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void Writer::Newline() {
  out_ += '\n';
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_ > 0) Newline();
}

Writer& Writer::Open(char bracket, bool object) {
  BeforeValue();
  out_ += bracket;
  stack_.push_back({object});
  return *this;
}

Writer& Writer::Close(char bracket) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) Newline();
  out_ += bracket;
  return *this;
}

Writer& Writer::BeginObject() {
  return Open('{', true);
}

Writer& Writer::EndObject() {
  return Close('}');
}

Writer& Writer::BeginArray() {
  return Open('[', false);
}

Writer& Writer::EndArray() {
  return Close(']');
}

Writer& Writer::Key(std::string_view k) {
  BeforeValue();
  AppendQuoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
  return *this;
}

Writer& Writer::Integer(std::int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uinteger(std::uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Number(double x) {
  BeforeValue();
  if (!std::isfinite(x)) {
    out_ += "null";  // JSON has no infinities or NaN; anything else would not parse
    return *this;
  }
  char b[64];
  double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::scientific);
    std::string s(b, r.ptr);
    auto e = s.find('e');
    // A two-digit exponent is written without its leading zero: 1e-07 -> 1e-7.
    if (s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
    out_ += s;
  } else {
    auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::fixed);
    out_.append(b, r.ptr);
  }
  return *this;
}

Writer& Writer::Boolean(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  out_ += encoded;
  return *this;
}

Writer& Writer::Value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return Null();
    case bj::kind::bool_:
      return Boolean(v.get_bool());
    case bj::kind::int64:
      return Integer(v.get_int64());
    case bj::kind::uint64:
      return Uinteger(v.get_uint64());
    case bj::kind::double_:
      return Number(v.get_double());
    case bj::kind::string:
      return String(v.get_string());
    case bj::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      return EndArray();
    case bj::kind::object:
      BeginObject();
      for (const auto& m : v.get_object()) {
        Key(m.key());
        Value(m.value());
      }
      return EndObject();
  }
  return *this;
}

namespace {

// A byte as messages quote it: 'x', '\'', '\x01'.
std::string CharLiteral(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

// Values nest at most this deep; deeper input is refused rather than read.
constexpr std::size_t kMaxDepth = 10000;

// A decoded string with each invalid UTF-8 byte read as one U+FFFD: "a\xffb" -> "a\uFFFDb".
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeUtf8(s, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
long EscapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int d = HexValue(text[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Boost.JSON refuses an escaped surrogate that is not half of a pair, which the settings file
// reads as U+FFFD. Each such escape is rewritten in place as "\ufffd" (same length, so offsets hold);
// nullopt when there is none.
std::optional<std::string> MendLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    long u = EscapeAt(text, i);
    if (u < 0xd800 || u > 0xdfff) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (u <= 0xdbff) {
      long low = EscapeAt(text, i + 6);
      if (low >= 0xdc00 && low <= 0xdfff) {
        i += 11;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

// Builds the value as Boost.JSON's own parser does, but reading invalid UTF-8 in strings as
// U+FFFD and without numbers that a double cannot hold. Its members carry the
// names Boost.JSON's basic_parser calls.
// NOLINTBEGIN(readability-identifier-naming)
class Builder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  Builder() { st.reset(); }

  bj::value_stack st;
  std::string refusal;  // why a number was refused; empty otherwise

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) { return Gather(s); }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
    st.push_key(TakeText(s));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) { return Gather(s); }
  bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(TakeText(s));
    return true;
  }
  // Collects the parts of a key or string.
  bool Gather(bj::string_view part) {
    text_.append(part.data(), part.size());
    return true;
  }
  // The key or string whose last part is `last`, with its invalid UTF-8 mended.
  std::string TakeText(bj::string_view last) {
    Gather(last);
    std::string text = ValidUtf8(text_);
    text_.clear();
    return text;
  }
  bool on_number_part(bj::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, boost::system::error_code&) {
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, boost::system::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, boost::system::error_code& ec) {
    number_.append(s.data(), s.size());
    // Boost.JSON's own conversion can be one unit in the last place off; read the literal
    // again exactly, so that a written number reads back as itself.
    double exact = 0;
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (err == std::errc() && end == number_.data() + number_.size()) d = exact;
    if (!std::isfinite(d)) {
      // Such a number is refused wherever it is read as one; no finite value stands in for it.
      refusal = fmt::format("json: cannot unmarshal number {} into Go value of type float64", number_);
      ec = bj::error::exponent_overflow;
      return false;
    }
    number_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }

 private:
  std::string text_;
  std::string number_;
};
// NOLINTEND(readability-identifier-naming)

using Parser = bj::basic_parser<Builder>;

// Boost.JSON's errors in the words the settings file's messages have always used
// ("unexpected end of JSON input", "invalid character 'x' looking for beginning of value").
std::string DecodeMessage(const Parser& p, const boost::system::error_code& ec, std::string_view text,
                          std::size_t at) {
  if (!p.handler().refusal.empty()) return p.handler().refusal;
  if (ec == bj::error::incomplete) return "unexpected end of JSON input";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (at < text.size()) {
    char c = text[at];
    if (ec == bj::error::too_deep)
      return fmt::format("invalid character {} exceeded max depth", CharLiteral(c));
    return fmt::format("invalid character {} looking for beginning of value", CharLiteral(c));
  }
  return ec.message();
}

}  // namespace

bool Truncated(const Error& err) {
  const ParseError* p = err.Find<ParseError>();
  return p != nullptr && p->Kind() == ParseFault::kTruncated;
}

Result<bj::value> ParseOne(std::string_view text, std::size_t* consumed) {
  std::optional<std::string> mended = MendLoneSurrogates(text);
  if (mended) text = *mended;
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD in the strings
  Parser p(opt);
  boost::system::error_code ec;
  std::size_t n = p.write_some(true, text.data(), text.size(), ec);
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  if (ec) {
    ParseFault kind = ec == bj::error::incomplete && p.handler().refusal.empty() ? ParseFault::kTruncated
                                                                                 : ParseFault::kSyntax;
    return Fail(Error(std::make_shared<ParseError>(kind, DecodeMessage(p, ec, text, n))));
  }
  if (consumed) *consumed = n;
  return p.handler().st.release();
}

Result<bj::value> ParseExact(std::string_view text) {
  std::size_t used = 0;
  auto v = ParseOne(text, &used);
  if (!v) return v;
  if (used < text.size()) {
    return Fail(Error(std::make_shared<ParseError>(
        ParseFault::kSyntax,
        fmt::format("invalid character {} after top-level value", CharLiteral(text[used])))));
  }
  return v;
}

namespace {
std::string_view KindName(const bj::value& v) {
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

Error TypeError(const bj::value& v, std::string_view where, std::string_view type) {
  std::string what =
      v.is_number() ? fmt::format("{} {}", KindName(v), bj::serialize(v)) : std::string(KindName(v));
  return Error::Plain(
      fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", what, where, type));
}

Error DecodeObject(const bj::value& v, std::string_view type, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error::Plain(fmt::format("json: cannot unmarshal {} into Go value of type {}", KindName(v), type));
  }
  for (const auto& m : v.get_object()) {
    if (m.value().is_null()) continue;
    // A key names the field spelled exactly so, else the first one that differs only in letter
    // case ("PORT" -> port).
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

Field Bind(std::string_view name, std::string& out, std::string_view where) {
  return {name, [&out, where](const bj::value& v) -> Error {
            if (!v.is_string()) return TypeError(v, where, "string");
            out = std::string(v.get_string());
            return {};
          }};
}

Field Bind(std::string_view name, std::int32_t& out, std::string_view where) {
  return {name, [&out, where](const bj::value& v) -> Error {
            if (!v.is_int64() || v.get_int64() < INT32_MIN || v.get_int64() > INT32_MAX) {
              return TypeError(v, where, "int");
            }
            out = static_cast<std::int32_t>(v.get_int64());
            return {};
          }};
}

Field Bind(std::string_view name, bool& out, std::string_view where) {
  return {name, [&out, where](const bj::value& v) -> Error {
            if (!v.is_bool()) return TypeError(v, where, "bool");
            out = v.get_bool();
            return {};
          }};
}

}  // namespace tarvix::base::json
