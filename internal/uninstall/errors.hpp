// The error values of the user-data uninstall. Each is one constant value that
// callers recognise with Error::Is (also when it is wrapped); none carries the
// detail of what failed underneath.
#pragma once

#include "internal/base/error.hpp"

namespace quinda::uninstall {

// "unsafe inventory path": not clean and absolute, through a symbolic link or
// a non-folder, a foreign owner, or neither a folder nor a regular file.
const Error& errUnsafeInventoryPath();
// "inventory path changed": the opened object is no longer what the path names.
const Error& errInventoryPathChanged();
// "inventory limit reached": a count, depth or size bound of the scan.
const Error& errInventoryLimit();
// "the user cleanup scope or recovery record cannot be verified"
const Error& errCleanupUnverified();
// "the cleanup scope changed; inspect a fresh preview before removing anything"
const Error& errCleanupScopeChanged();
// "the configured Keychain stores could not all be inspected; no cleanup has started"
const Error& errCredentialStoresIncomplete();
// "user cleanup is unfinished; run quinda uninstall --data-only to continue the
// recorded cleanup"
const Error& errCleanupUnfinished();
// "running Quinda commands could not be completely inspected"
const Error& errProcessesUnknown();
// "finish running Quinda commands and close agent connections before removing local data"
const Error& errProcessesActive();

}  // namespace quinda::uninstall
