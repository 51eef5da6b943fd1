#include "internal/base/error.hpp"

namespace quinda {
namespace {

class MessageNode final : public WrappedNode {
 public:
  MessageNode(std::string text, Error cause)
      : WrappedNode(std::move(cause)), text_(std::move(text)) {}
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

}  // namespace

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
  if (auto* w = dynamic_cast<const WrappedNode*>(node_.get())) return w->CauseError();
  return Error();
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.node_) return !node_;
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->CauseNode()) {
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

const Error& Canceled() {
  static const Error e = Error::Msg("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Msg("context deadline exceeded");
  return e;
}

}  // namespace quinda
