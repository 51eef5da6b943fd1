// `quinda capabilities`: what this program supports, and whether the active
// login's credential can be found. Read-only.
#pragma once

#include <functional>

#include "internal/app/app.hpp"
#include "internal/base/error.hpp"
#include "internal/config/runtime.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

// The operations the command depends on.
struct capabilitiesDeps {
  std::function<Result<config::RuntimeConfig>()> load;
  credentialResolverFunc resolve;
};

// Writes the "capabilities" result; fails only when the result cannot be
// written or an interrupt ended the credential lookup.
Status runCapabilities(const output::Writer& writer, const capabilitiesDeps& deps);

}  // namespace quinda::app
