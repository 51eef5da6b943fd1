// Errors as values: a cheap, shareable handle to a chain of error nodes.
//
// A node is either a plain message or a richer record (the command-line error
// record derives from ErrorNode). Each node may wrap a cause, so callers can ask
// whether a sentinel (cancellation, deadline, a package's named error) appears
// anywhere in the chain, or fetch the first node of a given type.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/expected.hpp"

namespace quinda {

class Error;

// One link of an error chain. Subclasses add fields; Text() is the message the
// link shows for itself (which may already include its cause's text).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Text() const = 0;
  virtual const ErrorNode* CauseNode() const = 0;
};

class Error {
 public:
  Error() = default;  // the empty handle means "no error"
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with its own text and no cause.
  static Error Msg(std::string text);
  // "context: cause text", keeping cause reachable in the chain (Go's %w).
  static Error Wrap(std::string context, Error cause);
  // A node whose whole text is given, still wrapping cause (for formats such
  // as "%w: trailing data" where the cause's text leads).
  static Error WithText(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  std::string Message() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* Node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& Shared() const { return node_; }

  // The wrapped cause of the outermost node, or an empty handle.
  Error Cause() const;

  // True when sentinel's node is this node or any node it wraps.
  bool Is(const Error& sentinel) const;

  // The first node of type T walking from the outside in, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->CauseNode()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }

 private:
  // Holds the cause as a handle so chains share their tails.
  friend class WrappedNode;
  std::shared_ptr<const ErrorNode> node_;
};

// Base for nodes that keep a cause as a shared handle.
class WrappedNode : public ErrorNode {
 public:
  explicit WrappedNode(Error cause) : cause_(std::move(cause)) {}
  const ErrorNode* CauseNode() const override { return cause_.Node(); }
  const Error& CauseError() const { return cause_; }

 protected:
  Error cause_;
};

// Context sentinels: a cancelled operation and an exceeded deadline.
const Error& Canceled();
const Error& DeadlineExceeded();

// Every fallible function returns Result<T>, or Status when there is no value.
template <class T>
using Result = quinda::expected<T, Error>;
using Status = quinda::expected<void, Error>;

inline quinda::unexpected<Error> Fail(Error e) {
  return quinda::unexpected<Error>(std::move(e));
}
inline quinda::unexpected<Error> Fail(std::string text) {
  return quinda::unexpected<Error>(Error::Msg(std::move(text)));
}

}  // namespace quinda
