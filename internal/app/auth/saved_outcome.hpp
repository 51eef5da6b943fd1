// A change of a saved login whose configuration write was renamed into place
// but not confirmed on disk: the new document is what every reader sees, so
// nothing is undone, and the command says the outcome is unknown and names
// the read command that shows what was kept.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::app {

// True when err carries the configuration store's durability-unknown mark
// and no error record of its own, which would already say what happened.
bool unconfirmedSave(const Error& err);

// "mutation_outcome_unknown" (exit 10, outcome unknown) with message, err as
// its cause and `quinda auth status --profile <login>` as the reconciliation.
Error savedLoginOutcomeUnknown(std::string message, std::string_view login, Error err);

}  // namespace quinda::app
