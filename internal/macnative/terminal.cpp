// The terminal launcher: sudo confirms the user's credentials at the
// terminal, then runs the helper without a prompt with one request frame on
// its standard input and one status frame expected on its standard output.
#include "internal/macnative/terminal.hpp"

#include "internal/macnative/errors.hpp"
#include "internal/macpackage/tools.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"

namespace quinda::macnative {

std::pair<maintenance::Status, Error> TerminalLaunch(const Context& ctx,
                                                     const LaunchSettings& settings,
                                                     const DiagnosticsWriter& diagnostics,
                                                     const StartCallback& started,
                                                     const maintenance::Request& request) {
  using maintenance::Status;
  if (request.schema_version == maintenance::kRequestSchemaV2 &&
      request.owner_uid != static_cast<int64_t>(settings.RealUid())) {
    return {Status{}, maintenance::ErrInvalidRequest()};
  }
  auto frame = maintenance::EncodeRequest(request);
  if (!frame) return {Status{}, frame.error()};
  if (auto checked = checkHelper(ctx, settings); !checked) return {Status{}, checked.error()};
  if (!approve(ctx, settings, true, diagnostics)) return {Status{}, ErrApproval()};

  sys::ExecSpec exec;
  exec.path = settings.sudo;
  exec.argv = {settings.sudo, "-n", "--", settings.HelperPath()};
  exec.env = macpackage::ToolEnvironment();
  // The helper's run is not bound to the context: once started it finishes
  // on its own, whatever happens here.
  auto run = detail::runWatched(ctx, settings, exec, *frame,
                                maintenance::kFramePrefix + maintenance::kMaxFramePayload, 65536,
                                diagnostics, started);
  if (!run.started || run.error) return {Status{}, run.error};
  auto status = maintenance::DecodeStatus(run.finished.out);
  if (status) return {*status, run.finished.wait_error};
  if (run.finished.wait_error) return {Status{}, ErrReconcile()};
  return {Status{}, status.error()};
}

}  // namespace quinda::macnative
