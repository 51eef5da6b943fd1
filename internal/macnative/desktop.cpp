/*
 * Carries a maintenance request to the helper through an AppleScript administrator prompt and
 * turns the printed answer into a status and an error. DesktopLaunch leads: it checks the owner,
 * builds the script, then checks the desktop and the helper before osascript is started. The
 * request travels as base64 inside the script's shell command, and the status comes back as base64
 * behind a marker. ErrApproval covers a run that never started or was canceled at the prompt;
 * ErrReconcile covers one that started but left no clear outcome.
 */
#include "internal/macnative/desktop.hpp"

#include <sys/stat.h>

#include "internal/base/ascii.hpp"
#include "internal/base/base64.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macpackage/tools.hpp"
#include "internal/maintenance/errors.hpp"

namespace quinda::macnative {
namespace {

using maintenance::Status;

// The standard double-quoted AppleScript literal.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the added backslash a quote in the text would end the literal early. The text a"b
    // becomes "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

quinda::Status DesktopAvailable(const LaunchSettings& settings) {
  for (const char* name :
       {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "CI", "BITBUCKET_BUILD_NUMBER"}) {
    auto v = settings.Getenv(name);
    // A variable that is set but empty counts as not set.
    if (v && !v->empty()) return Fail(ErrDesktopUnavailable());
  }
  struct stat st {};
  if (::stat(settings.console.c_str(), &st) != 0) return Fail(ErrDesktopUnavailable());
  const uid_t uid = settings.RealUid();
  // The owner of the console path stands for the user at the screen. Root is refused even when it
  // owns that path.
  if (uid == 0 || uid != st.st_uid) return Fail(ErrDesktopUnavailable());
  return {};
}

Result<std::string> desktopScript(const LaunchSettings& settings,
                                  const maintenance::Request& request) {
  if (request.schema_version != maintenance::kRequestSchemaV2) {
    return Fail(maintenance::ErrInvalidRequest());
  }
  auto frame = maintenance::EncodeRequest(request);
  if (!frame) return Fail(frame.error());
  // Base64 has no single quote, so the frame fits between the shell's quotes whatever bytes it
  // holds. env -i drops the inherited environment, leaving the helper only PATH, LANG and LC_ALL.
  // The last base64 turns the binary answer into plain text that AppleScript can return.
  const std::string command =
      "/usr/bin/printf '%s' '" + base64::StdEncode(*frame) +
      "' | /usr/bin/base64 -D | /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C "
      "LC_ALL=C '" +
      settings.HelperPath() + "' | /usr/bin/base64";
  // Error -128 is AppleScript's code for a user's cancel. It is turned into a normal return of the
  // cancel marker, so decodeDesktopResult can tell it from a failure; other errors are raised
  // again with a fixed message and their number.
  return "with timeout of 900 seconds\n"
         "try\n"
         "set resultFrame to do shell script " +
         quoted(command) +
         " with administrator privileges\n"
         "return " +
         quoted(kResultMarker) +
         " & resultFrame\n"
         "on error errorText number errorNumber\n"
         "if errorNumber is -128 then return " +
         quoted(kCancelMarker) +
         "\n"
         "error \"Quinda administrator approval did not finish\" number errorNumber\n"
         "end try\n"
         "end timeout\n";
}

std::pair<Status, Error> decodeDesktopResult(std::string_view output) {
  std::string_view text = ascii::TrimSpace(output);
  if (text == kCancelMarker) return {Status{}, ErrApproval()};
  if (text.size() > kDesktopOutputCap || !text.starts_with(kResultMarker)) {
    return {Status{}, ErrReconcile()};
  }
  std::string b64;
  for (char c : ascii::TrimSpace(text.substr(kResultMarker.size()))) {
    // Line breaks, as CR or LF, can fall inside the base64 and are taken out before decoding.
    if (c != '\r' && c != '\n') b64 += c;
  }
  auto frame = base64::StdDecode(b64);
  if (!frame) return {Status{}, ErrReconcile()};
  auto status = maintenance::DecodeStatus(*frame);
  if (!status) return {Status{}, ErrReconcile()};
  // The decoded status goes back along with the error, so the caller still sees the state.
  if (status->state == "unknown" || status->state == "unavailable")
    return {*status, ErrReconcile()};
  if (status->state == "busy") return {*status, maintenance::ErrInProgress()};
  return {*status, Error()};
}

std::pair<Status, Error> runDesktopCommand(const Context& ctx, const LaunchSettings& settings,
                                           const std::string& script,
                                           const StartCallback& started) {
  if (ctx.Done()) return {Status{}, ErrApproval()};
  sys::ExecSpec exec;
  exec.path = settings.osascript;
  // The lone - makes osascript read its program from standard input, which keeps the request out
  // of the argument list.
  exec.argv = {settings.osascript, "-l", "AppleScript", "-"};
  exec.env = macpackage::ToolEnvironment();
  exec.new_session = true;  // away from the caller's terminal and process group
  auto run = detail::runWatched(ctx, settings, exec, script, kDesktopOutputCap, kDesktopOutputCap,
                                nullptr, started);
  if (!run.started) return {Status{}, ErrApproval()};
  // From here on the helper may already have acted, so a failure asks for reconciliation and is
  // not reported as a missing approval.
  if (run.error || run.finished.wait_error) return {Status{}, ErrReconcile()};
  return decodeDesktopResult(run.finished.out);
}

std::pair<Status, Error> DesktopLaunch(const Context& ctx, const LaunchSettings& settings,
                                       const DiagnosticsWriter&, const StartCallback& started,
                                       const maintenance::Request& request) {
  if (request.owner_uid != static_cast<int64_t>(settings.RealUid())) {
    return {Status{}, maintenance::ErrInvalidRequest()};
  }
  auto script = desktopScript(settings, request);
  if (!script) return {Status{}, script.error()};
  if (auto ok = DesktopAvailable(settings); !ok) return {Status{}, ok.error()};
  Context limited = ctx.WithTimeout(kDesktopLimit);
  // Cancels the limited context on each way out, a failed helper check included.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } release{limited};
  // The helper check and the prompt share the one limit of 900 seconds.
  if (auto checked = checkHelper(limited, settings); !checked) return {Status{}, checked.error()};
  return runDesktopCommand(limited, settings, *script, started);
}

}  // namespace quinda::macnative
