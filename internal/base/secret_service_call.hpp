// The one bounded call into the Secret Service, which both of its callers
// make through: the keyring layer of `auth` (a login's items) and the
// keychain tool of `uninstall` (the collections and their items).
//
// A libsecret call holds its thread in the library's own loop until the
// service answers, which a stopped daemon or a prompt that no one can see
// never does. While a call runs, a watcher ends it through the caller's
// cancel hook (g_cancellable_cancel on the call's GCancellable) when the
// watched context ends (an interrupt) or when the call's bound has passed.
// A call made once that context has ended is the command's own clean-up:
// only the bound ends it, unless an earlier call was ended by the context
// before the service answered. Then the service is not answering, and every
// later call of the process, whoever makes it, ends at once with the
// context's error, so that a command the user stopped ends now instead of
// waiting the bound out call after call.
//
// The hook only asks the library to end the call; nothing here needs
// libsecret or GLib, which their callers open on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda {

class SecretServiceCall {
 public:
  // The call watches `watched` (a command's: RootContext()) and ends after
  // `bound` without an answer; `cancel` ends the library's call.
  SecretServiceCall(const Context& watched, std::chrono::milliseconds bound,
                    std::function<void()> cancel);
  SecretServiceCall(const SecretServiceCall&) = delete;
  SecretServiceCall& operator=(const SecretServiceCall&) = delete;
  ~SecretServiceCall();

  // Whether the call is not to be made: the watched context has ended, and
  // it ended a call the service had left unanswered. Stopped() tells why.
  bool Skipped() const { return static_cast<bool>(skipped_); }
  // After the call (it ends the watch): why the call was ended, when the
  // watched context ended it or it was skipped; the library's own error then
  // is GIO's cancellation, which says nothing of why. Empty otherwise.
  Error Stopped();
  // After the call: whether its bound passed without an answer.
  bool TimedOut();

 private:
  void finish();

  Context watched_;
  Context ctx_;
  std::function<void()> cancel_;
  Error skipped_;
  std::atomic<bool> done_{false};
  bool timedOut_ = false;
  std::thread watcher_;
};

}  // namespace quinda
