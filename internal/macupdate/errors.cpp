/*
 * Each refusal is a function-local static, built on the first call and handed out by reference, so
 * every caller sees the same object. Comparison by identity depends on that: a second Error built
 * from the same text would not match.
 */
#include "internal/macupdate/errors.hpp"

namespace quinda::macupdate {

const Error& ErrLocalTerminalRequired() {
  static const Error e =
      Error::Msg("run quinda update in a local terminal to approve the Mac installation");
  return e;
}

const Error& ErrApprovalCanceled() {
  static const Error e =
      Error::Msg("macOS administrator approval was canceled; nothing was installed");
  return e;
}

const Error& ErrDesktopApprovalUnavailable() {
  static const Error e = Error::Msg(
      "desktop administrator approval is unavailable; run quinda update in a local Mac terminal");
  return e;
}

const Error& ErrRootUser() {
  static const Error e = Error::Msg(
      "run quinda update as the user who uses Quinda, not as root; nothing was installed");
  return e;
}

}  // namespace quinda::macupdate
