// The root context of the program's run, for the few waits beneath every
// caller's own context that cannot be handed one: a write to standard output
// or error, a call into the keyring library. The entry point sets the context
// its signal watcher cancels; until then (and in tests) it is Background().
#pragma once

#include "internal/base/context.hpp"

namespace quinda {

void SetRootContext(Context root);
Context RootContext();

}  // namespace quinda
