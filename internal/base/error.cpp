/*
 * Supplies the node types behind Error and the functions that build and search chains of them. Msg
 * and WithText make nodes with a fixed text, Wrap makes one that puts its context before the
 * cause's message, and Join makes one with several causes. Is compares node addresses through
 * Find, which is why each sentinel must exist as a single node.
 */
#include "internal/base/error.hpp"

namespace quinda {
namespace {

class MessageNode final : public WrappedNode {
 public:
  MessageNode(std::string text, Error cause)
      : WrappedNode(std::move(cause)), text_(std::move(text)) {}
  // The cause's text is not added here; a caller of WithText has to include it if it should show.
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class ContextNode final : public WrappedNode {
 public:
  ContextNode(std::string context, Error cause)
      : WrappedNode(std::move(cause)), context_(std::move(context)) {}
  std::string Text() const override {
    if (!cause_) return context_;
    return context_ + ": " + cause_.Message();
  }

 private:
  std::string context_;
};

class JoinedNode final : public ErrorNode {
 public:
  explicit JoinedNode(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Text() const override {
    std::string out;
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out.append(errors_[i].Message());
    }
    return out;
  }
  // front() has a member to return because Join builds this node only when at least two errors are
  // left.
  const ErrorNode* CauseNode() const override { return errors_.front().Node(); }
  std::size_t CauseCount() const override { return errors_.size(); }
  const ErrorNode* CauseAt(std::size_t i) const override {
    return i < errors_.size() ? errors_[i].Node() : nullptr;
  }

 private:
  std::vector<Error> errors_;
};

}  // namespace

Error Error::Join(std::vector<Error> errors) {
  // Empty handles go first so that the counts below see real errors only: one error among two
  // empty ones comes back unwrapped.
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  return Error(std::make_shared<JoinedNode>(std::move(errors)));
}

Error Error::Msg(std::string text) {
  return Error(std::make_shared<MessageNode>(std::move(text), Error()));
}

Error Error::Wrap(std::string context, Error cause) {
  return Error(std::make_shared<ContextNode>(std::move(context), std::move(cause)));
}

Error Error::WithText(std::string text, Error cause) {
  return Error(std::make_shared<MessageNode>(std::move(text), std::move(cause)));
}

Error Error::Cause() const {
  if (!node_) return Error();
  // A joined error is not a WrappedNode, so Cause() gives the empty handle for it even though its
  // CauseNode() is the first member.
  if (auto* w = dynamic_cast<const WrappedNode*>(node_.get())) return w->CauseError();
  return Error();
}

bool Error::Is(const Error& sentinel) const {
  // An empty sentinel stands for no error, so it matches an empty handle only.
  if (!sentinel.node_) return !node_;
  const ErrorNode* want = sentinel.node_.get();
  return Find([want](const ErrorNode& n) { return &n == want; }) != nullptr;
}

const Error& Canceled() {
  // Created once, so every caller compares against the same node; a fresh Msg with this text would
  // not match.
  static const Error e = Error::Msg("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Msg("context deadline exceeded");
  return e;
}

bool IsStop(const Error& e) {
  return e.Is(Canceled()) || e.Is(DeadlineExceeded());
}

}  // namespace quinda
