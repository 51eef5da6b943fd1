// `mcp serve`: reads the connection file and serves the assembled server on
// standard input and output; a version 1 connection is checked while it is
// served, and its tool calls get the check's record when it fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/mcp/assembly/server.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/defect.hpp"
#include "internal/cli/command.hpp"
#include "internal/mcp/server.hpp"
#include "internal/output/sink.hpp"
#include "internal/security/secret_values.hpp"
#include "internal/sys/signals.hpp"

namespace quinda::app {

// The config file cap; the reader's own strict cap is 64 KiB.
inline constexpr size_t kMaxMCPConfigFileBytes = 1048576;
// The whole time of a version 1 start-up check, every request and attempt
// included; the connection's first tool calls wait for it.
inline constexpr std::chrono::seconds kMCPStartupBudget{10};

// A writer that passes writes to the program's output and ignores close, so
// that ending the agent session never closes standard output. An agent that
// stops reading makes a write fail with the pipe's error, which ends the
// session, instead of ending the process by SIGPIPE. The server writes each
// answer masked by the secrets of the credentials, as the result writer of
// the commands does; the output's own rewrite stays the last guard. An
// answer in which the mask it was written with still finds a secret is a
// defect of the server's mask, which ends the process before the answer,
// no longer JSON, goes out; one that holds a secret learned after it was
// written is masked by the guard.
class nopWriteCloser final : public mcp::WriteCloser {
 public:
  explicit nopWriteCloser(std::shared_ptr<output::Sink> w) : Writer(std::move(w)) {}
  Result<size_t> Write(std::string_view bytes) override {
    sys::SigpipeBlock quiet;
    return Writer->Write(bytes);
  }
  std::shared_ptr<const json::StringFilter> Mask() const override {
    std::shared_ptr<const security::SecretMask> mask = security::CredentialSecretMask();
    if (mask->Empty()) return nullptr;
    return mask;
  }
  void Prepare(std::string& answer, const json::StringFilter* written) const override {
    // What the mask the answer was written with still finds in it is a
    // defect of that mask; a secret learned since it was written is not, and
    // the output's rewrite masks it.
    if (written != nullptr && written->Rewrite(answer)) {
      Defect("an agent answer held a secret that its mask left in it");
    }
    (void)Writer->Prepare(answer);
  }
  Status Close() override { return {}; }
  std::optional<int> Descriptor() const override { return Writer->Descriptor(); }
  std::shared_ptr<output::Sink> Writer;
};

struct mcpServeFlags {
  std::string config;
  std::string expectedRepoUUID;
  std::vector<std::string> enableTools, mergeGrants, pipelineGrants, secretGrants;
};

// What `mcp serve` reaches outside itself.
struct mcpDependencies {
  sessionOpener sessions;  // start-up (version 1) and per-call (version 2) sessions
};
// The App's stored-login sessions, without the selection warnings.
mcpDependencies productionMCPDependencies(App& app);

std::unique_ptr<cli::Command> mcpServeCommand(App& app, sessionOpener sessions);
Status runMCPServe(App& app, const Context& ctx, const sessionOpener& sessions,
                   const mcpServeFlags& flags);
// The login's policy must allow every enabled tool.
Status validateMCPPolicy(const App& app, const Session& session, const mcpConfig& cfg);
// Serves server on the App's standard input and output until the input ends
// (or the agent closes the output); inputEnded, when given, runs as soon as
// the input has ended.
Status serveMCPStdio(App& app, const Context& ctx, mcp::Server& server,
                     std::function<void()> inputEnded = {});
// The start-up check of a version 1 connection: its login opened under
// startup, its repository's UUID and its policy; ends check with the session,
// the record of the failure, or, when startup was cancelled, nothing to run.
void runMCPStartupCheck(App& app, const Context& startup, const sessionOpener& sessions,
                        const mcpConfig& cfg, mcpStartupCheck& check,
                        mcpRecordOrigin origin = mcpRecordOrigin::file);

}  // namespace quinda::app
