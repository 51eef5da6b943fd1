// The report of a failed start-up.
#include "internal/app/mcp/assembly/startup_report.hpp"

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/tools/updates.hpp"
#include "internal/config/names.hpp"

namespace quinda::app {

// Builds the envelope from the error, bounds its code and message, then settles on one repair
// line: the envelope's own first step if it has one, else a fixed text chosen by origin, with a
// shorter text replacing a line that is too long.
model::ErrorEnvelope mcpLifecycleReport(const Error& startup, const std::string& profile,
                                        mcpRecordOrigin origin) {
  model::ErrorEnvelope report = mcpErrorEnvelope(startup);
  report.code = boundedMCPUpdateText(report.code, 80);
  report.message = boundedMCPUpdateText(report.message, 180);
  const bool flags = origin == mcpRecordOrigin::flags;
  std::string guidance =
      !report.reconciliation.empty() ? report.reconciliation.front() + " Reconnect after repair."
      : flags ? "A person must fix the flags the agent starts quinda mcp serve with, then "
                "reconnect. Run quinda auth doctor for the login they name; do not switch "
                "accounts or broaden permissions."
              : "A person must fix the saved connection, then reconnect. Run quinda auth doctor "
                "for its saved login; do not switch accounts or broaden permissions.";
  // Both fixed texts are well under 480 bytes, so only a long envelope step gets here: the suffix
  // adds 24, so a 456-byte step still fits and a 457-byte one is replaced whole, not cut.
  if (guidance.size() > 480) {
    // The profile enters the quoted command only if its name validates.
    guidance =
        config::ValidateProfileName(profile)
            ? "A person must run quinda auth doctor --profile '" + profile + "', repair " +
                  (flags ? "the login or the flags of quinda mcp serve" : "the saved connection") +
                  ", then reconnect. Keep its original login method and server."
            : "A person must inspect this connection's login with quinda auth doctor, "
              "then reconnect. Keep its original login method and server.";
  }
  // Overwrites the list, so steps after the first are dropped.
  report.reconciliation = {guidance};
  return report;
}

}  // namespace quinda::app
