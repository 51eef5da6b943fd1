// The `version` command's record.
#pragma once

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

// {"build_date", "commit", "version"} in that order.
json::Value versionData();
// Writes the "version" result with an empty context.
Status runVersion(const output::Writer& writer);

}  // namespace quinda::app
