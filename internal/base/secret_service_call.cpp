#include "internal/base/secret_service_call.hpp"

#include <utility>

namespace quinda {
namespace {

// Set once a call was ended by its watched context before the service
// answered; from then on a call made after that context ended is skipped.
std::atomic<bool> stalledAtStop{false};

}  // namespace

SecretServiceCall::SecretServiceCall(const Context& watched, std::chrono::milliseconds bound,
                                     std::function<void()> cancel)
    : watched_(watched),
      ctx_((watched.Done() ? Context::Background() : watched).WithTimeout(bound)),
      cancel_(std::move(cancel)) {
  if (watched_.Done()) {
    if (stalledAtStop.load()) {
      skipped_ = watched_.Err();
      return;
    }
    watched_ = Context::Background();
  }
  watcher_ = std::thread([this] {
    if (ctx_.WaitUntil([this] { return done_.load(); })) return;
    if (watched_.Done()) stalledAtStop = true;
    cancel_();
  });
}

SecretServiceCall::~SecretServiceCall() {
  finish();
}

Error SecretServiceCall::Stopped() {
  finish();
  if (skipped_) return skipped_;
  return watched_.Err();
}

bool SecretServiceCall::TimedOut() {
  finish();
  return timedOut_;
}

void SecretServiceCall::finish() {
  if (!watcher_.joinable()) return;
  done_ = true;
  Context::Wake();
  watcher_.join();
  timedOut_ = !watched_.Done() && ctx_.Err().Is(DeadlineExceeded());
  ctx_.Cancel();
}

}  // namespace quinda
