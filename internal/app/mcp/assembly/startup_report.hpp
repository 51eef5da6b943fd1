// What a connection that could not start reports: the start-up error's
// envelope with one line of repair guidance, naming what a person repairs.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// Where a version 1 connection's record came from: a connection file, or
// the flags of mcp serve alone (nothing saved). The records of its calls
// name that source, and a failed start-up tells a person to repair it.
enum class mcpRecordOrigin { file, flags };

// What a connection whose start-up check failed reports (mcpStartupRefusal):
// the start-up error's envelope, code and message bounded, and exactly one
// repair line, which names what a person repairs: the saved connection, or
// the flags.
model::ErrorEnvelope mcpLifecycleReport(const Error& startup, const std::string& profile,
                                        mcpRecordOrigin origin = mcpRecordOrigin::file);

}  // namespace quinda::app
