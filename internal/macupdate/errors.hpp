// The update client's own refusals, compared by identity (also when wrapped).
// The installation and state errors it returns beside them are the shared
// maintenance ones (maintenance/errors.hpp, macnative/errors.hpp).
#pragma once

#include "internal/base/error.hpp"

namespace quinda::macupdate {

// "run quinda update in a local terminal to approve the Mac installation"
const Error& ErrLocalTerminalRequired();
// "macOS administrator approval was canceled; nothing was installed"
const Error& ErrApprovalCanceled();
// "desktop administrator approval is unavailable; run quinda update in a local Mac terminal"
const Error& ErrDesktopApprovalUnavailable();
// "run quinda update as the user who uses Quinda, not as root; nothing was
// installed": the helper serves one user's request and refuses root as its
// owner, so a root run stops before anything is staged or recorded.
const Error& ErrRootUser();

}  // namespace quinda::macupdate
