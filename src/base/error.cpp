/*
 * Builds error chains from two kinds of node: a leaf holding plain text and a wrapper that puts a
 * prefix before the inner error. Text() recurses inward, so Sys("open", ENOENT) reads "open: no
 * such file or directory".
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace tarvix::base {
namespace {

class PlainNode final : public ErrorNode {
 public:
  explicit PlainNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string prefix, Error inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  std::string Text() const override { return prefix_ + ": " + inner_.Text(); }
  Error Cause() const override { return inner_; }

 private:
  std::string prefix_;
  Error inner_;
};

}  // namespace

Error ErrorNode::Cause() const {
  // The empty Error returned for a leaf is what ends the walk in Find().
  return Error();
}

Error Error::Cause() const {
  return node_ ? node_->Cause() : Error();
}

Error Error::Plain(std::string text) {
  return Error(std::make_shared<PlainNode>(std::move(text)));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that need not be buf, so its result is used and buf is
  // not read directly.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error Error::Sys(std::string_view op, int errnum) {
  return Wrap(std::string(op), Plain(ErrnoText(errnum)));
}

Error Wrap(std::string prefix, Error inner) {
  return Error(std::make_shared<WrapNode>(std::move(prefix), std::move(inner)));
}

}  // namespace tarvix::base
