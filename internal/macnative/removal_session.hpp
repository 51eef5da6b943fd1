// The two-step removal conversation of a full uninstall: the helper checks
// and takes hold of the installation and answers "ready"; the program then
// removes the user's data; only then does it tell the helper to go ahead.
// Closing the session without that go-ahead makes the helper stop without
// removing anything.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/macnative/launch.hpp"
#include "internal/maintenance/removal.hpp"

namespace quinda::macnative {

inline constexpr std::chrono::seconds kRemovalLimit{900};

class RemovalSession {
 public:
  struct State;
  explicit RemovalSession(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~RemovalSession() { (void)Close(); }
  RemovalSession(const RemovalSession&) = delete;
  RemovalSession& operator=(const RemovalSession&) = delete;

  // The helper's first answer. A state other than "ready" is returned
  // without error and not kept; the helper does not go on then.
  Result<maintenance::RemovalStatus> Ready();
  // After a kept "ready": sends the go-ahead and reads the final answer,
  // whatever its state.
  Result<maintenance::RemovalStatus> Commit(const Context& ctx);
  // Ends the session (the helper reads end of input); does not wait for it.
  // A second call does nothing.
  quinda::Status Close();

 private:
  std::shared_ptr<State> s_;
};

// Checks the request (it must name this very process and this user), the
// helper and the approval (sudo "-v", or "-n", "-v" when not interactive),
// starts "sudo -n -- <helper>" and sends the request frame.
Result<std::unique_ptr<RemovalSession>> StartRemoval(const Context& ctx,
                                                     const LaunchSettings& settings,
                                                     bool interactive,
                                                     const DiagnosticsWriter& diagnostics,
                                                     const maintenance::RemovalRequest& request);

// Writes every byte; a write that takes none fails with "short write".
quinda::Status writeRemovalFrame(maintenance::ByteWriter& out, std::string_view frame);

}  // namespace quinda::macnative
