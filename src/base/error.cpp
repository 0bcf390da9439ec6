#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace tarvix::base {
namespace {

class PlainNode final : public ErrorNode {
 public:
  explicit PlainNode(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string prefix, Error inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  std::string text() const override { return prefix_ + ": " + inner_.text(); }
  Error cause() const override { return inner_; }

 private:
  std::string prefix_;
  Error inner_;
};

}  // namespace

Error ErrorNode::cause() const {
  return Error();
}

Error Error::cause() const {
  return node_ ? node_->cause() : Error();
}

Error Error::plain(std::string text) {
  return Error(std::make_shared<PlainNode>(std::move(text)));
}

std::string errno_text(int errnum) {
  char buf[256];
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error Error::sys(std::string_view op, int errnum) {
  return wrap(std::string(op), plain(errno_text(errnum)));
}

Error wrap(std::string prefix, Error inner) {
  return Error(std::make_shared<WrapNode>(std::move(prefix), std::move(inner)));
}

}  // namespace tarvix::base
