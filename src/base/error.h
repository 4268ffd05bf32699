// Error values: recognised by identity, with an attached cause.
//
// An Error is either empty (no error) or refers to an immutable node holding
// its text and, optionally, the cause it wraps. Copies share the node, so two
// Errors are "the same error" when they refer to the same node. `is` walks the
// chain of causes, so a wrapped deadline or cancellation stays recognisable.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace brimal {

class Error {
 public:
  Error() = default;
  // A new, distinct error with the given text.
  explicit Error(std::string text);

  // A new error whose text is `prefix` followed by the cause's text and which
  // keeps `cause` attached (the "%w" form: "prefix: " + cause).
  static Error wrap(std::string prefix, const Error& cause);
  // A new error with its own full text that keeps `cause` attached.
  static Error withCause(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& text() const;
  // The wrapped cause, or no error.
  Error cause() const;
  // True when this error, or any error in its chain of causes, is `target`.
  bool is(const Error& target) const;
  // Identity: the very same error value.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value together with an error. Which of the two carries meaning is the
// callee's contract; where the error is set callers normally read only it.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace brimal
