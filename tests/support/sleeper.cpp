/*
 * Keeps the list of pauses and the hook under one mutex, so a test can read or change them while
 * another thread sleeps.
 */
#include "tests/support/sleeper.hpp"

namespace quinda::testsupport {

Status RecordingSleeper::Sleep(const Context& ctx, std::chrono::milliseconds d) {
  Hook hook;
  int call = 0;
  {
    std::lock_guard l(mu_);
    waits_.push_back(d);
    call = static_cast<int>(waits_.size());
    // Copied out so that it runs with the mutex free: a hook may call Waits or OnSleep without
    // deadlock.
    hook = hook_;
  }
  if (hook) {
    if (Status s = hook(ctx, call); !s) return s;
  }
  if (Error e = ctx.Err()) return Fail(e);
  return {};
}

void RecordingSleeper::OnSleep(Hook hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

std::vector<std::chrono::milliseconds> RecordingSleeper::Waits() const {
  std::lock_guard l(mu_);
  return waits_;
}

int RecordingSleeper::Count() const {
  std::lock_guard l(mu_);
  return static_cast<int>(waits_.size());
}

void RecordingSleeper::Clear() {
  std::lock_guard l(mu_);
  waits_.clear();
}

}  // namespace quinda::testsupport
