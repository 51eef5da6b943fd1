/*
 * Defines the accessors declared in the header, one function per error, each handing out a
 * reference to a single shared constant value.
 */
#include "internal/uninstall/errors.hpp"

namespace quinda::uninstall {

// The static local is built on the first call, once even when threads race, so callers need not
// care about initialisation order across files; the reference stays valid until static destruction
// at exit.
#define QUINDA_UNINSTALL_ERROR(name, text)   \
  const Error& name() {                      \
    static const Error e = Error::Msg(text); \
    return e;                                \
  }

// Each use expands to a whole function, hence no semicolon. Adjacent literals join into one
// argument, so a split text needs its own space at the break: "removing " and "anything" give
// "removing anything".
QUINDA_UNINSTALL_ERROR(errUnsafeInventoryPath, "unsafe inventory path")
QUINDA_UNINSTALL_ERROR(errInventoryPathChanged, "inventory path changed")
QUINDA_UNINSTALL_ERROR(errInventoryLimit, "inventory limit reached")
QUINDA_UNINSTALL_ERROR(errCleanupUnverified,
                       "the user cleanup scope or recovery record cannot be verified")
QUINDA_UNINSTALL_ERROR(errCleanupScopeChanged,
                       "the cleanup scope changed; inspect a fresh preview before removing "
                       "anything")
QUINDA_UNINSTALL_ERROR(errCredentialStoresIncomplete,
                       "the configured Keychain stores could not all be inspected; no cleanup has "
                       "started")
QUINDA_UNINSTALL_ERROR(errCleanupUnfinished,
                       "user cleanup is unfinished; run quinda uninstall --data-only to continue "
                       "the recorded cleanup")
QUINDA_UNINSTALL_ERROR(errProcessesUnknown,
                       "running Quinda commands could not be completely inspected")
QUINDA_UNINSTALL_ERROR(errProcessesActive,
                       "finish running Quinda commands and close agent connections before removing "
                       "local data")

#undef QUINDA_UNINSTALL_ERROR

}  // namespace quinda::uninstall
