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
#include <vector>

#include "internal/base/expected.hpp"

namespace quinda {

class Error;

// One link of an error chain. Subclasses add fields; Text() is the message the
// link shows for itself (which may already include its cause's text).
//
// A link usually wraps one cause; a joined error wraps several. The walks
// below (Is, As, Find) visit a link, then each of its causes in order, depth
// first, so no member of a joined error is hidden behind the first.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Text() const = 0;
  // The first cause, or nullptr.
  virtual const ErrorNode* CauseNode() const = 0;
  virtual std::size_t CauseCount() const { return CauseNode() != nullptr ? 1 : 0; }
  virtual const ErrorNode* CauseAt(std::size_t i) const { return i == 0 ? CauseNode() : nullptr; }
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

  // The members joined into one error, empty ones dropped: no error when none
  // is left, the one error itself when one is. Its text is the members' texts,
  // one per line; its first cause is the first member.
  static Error Join(std::vector<Error> errors);

  // True when sentinel's node is this node or any node it wraps.
  bool Is(const Error& sentinel) const;

  // The first node, walking from the outside in, for which pred is true.
  template <class Pred>
  const ErrorNode* Find(Pred&& pred) const {
    return findIn(node_.get(), pred, 0);
  }

  // The first node of type T walking from the outside in, or nullptr.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(
        Find([](const ErrorNode& n) { return dynamic_cast<const T*>(&n) != nullptr; }));
  }

 private:
  // Chains are short; the depth bound only stops a cycle a broken node made.
  static constexpr int kMaxDepth = 256;
  template <class Pred>
  static const ErrorNode* findIn(const ErrorNode* n, Pred& pred, int depth) {
    if (n == nullptr || depth > kMaxDepth) return nullptr;
    if (pred(*n)) return n;
    for (std::size_t i = 0, count = n->CauseCount(); i < count; ++i) {
      if (const ErrorNode* hit = findIn(n->CauseAt(i), pred, depth + 1)) return hit;
    }
    return nullptr;
  }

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
// Whether a context's end stopped what failed: an interrupt (Canceled) or a
// deadline (DeadlineExceeded) anywhere in the chain.
bool IsStop(const Error& e);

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
