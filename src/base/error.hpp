// Error values. An Error is a cheap immutable handle to a node in a chain of causes: the
// outermost node's Text() is what a user sees, and inner nodes stay reachable through
// Cause() so that coded errors (faults::Coded) can be found inside any wrapping.
// A default-constructed Error means "no error"; functions that also produce a value return
// Result<T> instead. Thread-safe: nodes never change after construction.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix::base {

class Error;

// One level of an error chain. Subclass it for errors that carry data (see faults::Coded).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this level, including the text of any level it wraps.
  virtual std::string Text() const = 0;
  // The wrapped error, or an empty Error.
  virtual Error Cause() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with the given text and no cause.
  static Error Plain(std::string text);
  // A system error: op + ": " + the errno text in lower case ("permission denied").
  static Error Sys(std::string_view op, int errnum);

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  Error Cause() const;
  const ErrorNode* Node() const { return node_.get(); }

  // The node of this level as T, or null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(node_.get());
  }
  // Walks from this level inward and returns the first node that is a T, or null.
  template <class T>
  const T* Find() const {
    for (Error e = *this; e; e = e.Cause()) {
      if (auto* t = e.As<T>()) return t;
    }
    return nullptr;
  }

  // Same node (identity, not text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// prefix + ": " + inner.Text(); inner stays reachable: Wrap("config x", e).Text() ==
// "config x: " + e.Text(), and faults::Of still finds e's code.
Error Wrap(std::string prefix, Error inner);

// The errno text: strerror with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace tarvix::base
