// The maintenance tools, the update middleware and the agent update service.
#include "internal/app/mcp/tools/updates.hpp"

#include <condition_variable>
#include <exception>
#include <thread>

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/uninstall/agent_preview.hpp"
#include "internal/app/update/maintenance.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/mcp/schema.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/updatecheck/service.hpp"

namespace quinda::app {
namespace {

using UpdateStatus = updatecheck::Status;

// Neither text is checked while decoding. applyUpdateTool puts both through the helper's request
// rules, and Apply then compares them with the release it selects itself.
struct updateApplyInput {
  std::string ExpectedVersion;
  std::string ExpectedSHA256;
  static constexpr auto json_fields() {
    using I = updateApplyInput;
    return json::Fields(json::Field("expected_version", &I::ExpectedVersion),
                        json::Field("expected_sha256", &I::ExpectedSHA256));
  }
  static constexpr auto json_descriptions() {
    return std::array{std::pair<std::string_view, std::string_view>{
                          "expected_version", "Exact latest_version returned by update_check"},
                      std::pair<std::string_view, std::string_view>{
                          "expected_sha256", "Exact expected_sha256 returned by update_check"}};
  }
};

// The update status record as the three update tools declare it. Their
// error results carry the error envelope as structured content too, and
// clients check any structured content they get, so the envelope is the
// schema's second form.
const json::Value& statusSchema() {
  // Parsed once, at the first call, and dereferenced without a check because the text is a
  // literal. The status form allows no additional properties, so a field added to the status
  // record must be added here too, or clients that validate will refuse the result. The error form
  // stays open, which lets an error record carry the extra "status" member.
  static const json::Value schema = *json::Parse(
      R"({"type":"object","anyOf":[{"type":"object",)"
      R"("required":["schema_version","state","running_version","installed_version",)"
      R"("latest_version","checked_at","fresh","eligibility","reason","release_notes",)"
      R"("apply_capability","next_action"],"properties":{"expected_sha256":{"type":"string"},)"
      R"("restart_required":{"type":"boolean"},"operation_state":{"type":"string"},)"
      R"("schema_version":{"const":"quinda.update-status.v1"},)"
      R"("state":{"type":"string"},"running_version":{"type":"string"},)"
      R"("installed_version":{"type":["string","null"]},)"
      R"("latest_version":{"type":["string","null"]},"checked_at":{"type":["string","null"]},)"
      R"("fresh":{"type":"boolean"},"eligibility":{"type":"string"},"reason":{"type":"string"},)"
      R"("release_notes":{"type":["string","null"]},"apply_capability":{"type":"boolean"},)"
      R"("next_action":{"type":"string"}},"additionalProperties":false},)"
      R"({"type":"object","required":["schema_version","code","message"],)"
      R"("properties":{"schema_version":{"const":"quinda.error.v1"},"code":{"type":"string"},)"
      R"("message":{"type":"string"}}}]})");
  return schema;
}

// What update_check and update_apply answer with, by name: the status
// record or the error envelope, which update_status's output schema, listed
// beside theirs, writes out.
const json::Value& namedStatusSchema() {
  // Only schema_version is pinned, to one of two names. A new version of either record has to be
  // changed here and in statusSchema together.
  static const json::Value schema = *json::Parse(
      R"({"type":"object","required":["schema_version"],"properties":{"schema_version":)"
      R"({"enum":["quinda.update-status.v1","quinda.error.v1"]}}})");
  return schema;
}

// The agent preview record is the uninstall preview's own; this declares
// only that it is an object.
const json::Value& previewSchema() {
  static const json::Value schema = *json::Parse(R"({"type":"object"})");
  return schema;
}

mcp::Tool maintenanceTool(std::string_view name, std::string description, json::Value input,
                          const json::Value& output) {
  mcp::Tool t = mcpToolOf(name, std::move(description), std::move(input));
  t.outputSchema = output;
  return t;
}

// The optional status travels inside the error record, so an agent told of a failure still sees
// the versions and the state.
mcp::CallToolResult errorResult(const Error& err, const std::optional<UpdateStatus>& status = {}) {
  return mcpUpdateResult(mcpUpdateErrorRecord(err, status), true);
}

}  // namespace

// --- the service interface's optional operations ---------------------------

std::pair<UpdateStatus, Error> mcpUpdateService::Apply(const Context&, const std::string&,
                                                       const std::string&) {
  // The default for a service that does not install: a refusal with an empty status, so an
  // implementation without its own Apply can't start an update.
  return {UpdateStatus(),
          clierr::NewError("agent_updates_disabled", "Use quinda update in a local terminal.", 9)};
}

Result<json::Value> mcpUpdateService::UninstallPreview(const Context&) {
  return Fail(clierr::NewError("uninstall_preview_unavailable",
                               "Use quinda uninstall --dry-run locally.", 7));
}

// --- the agent update service -----------------------------------------------

Result<json::Value> mcpMaintenanceUpdates::UninstallPreview(const Context& ctx) {
  return json::Encode(uninstallAgentPreview(app_, ctx));
}

// A released build reads the machine's maintenance state. A "dev" or "unknown" build does so only
// if the app was given update maintenance. When this is false, Status and Check answer from the
// local service alone.
bool mcpMaintenanceUpdates::readsMachine() {
  if (buildVersion != "dev" && buildVersion != "unknown") return true;
  return hasUpdateMaintenance(app_);
}

// This service has a value to give each time, so mcpUpdates::cachedStatus takes it and does not go
// on to Status, which may read the machine.
std::optional<UpdateStatus> mcpMaintenanceUpdates::CachedStatus() {
  return updateService(app_)->CurrentStatus();
}

std::pair<updatecheck::Settings, Error> mcpMaintenanceUpdates::Settings() {
  return updateService(app_)->ReadSettings();
}

// The function ends the background work that was counted here, and the flag says whether the work
// may start at all. refresh depends on both.
std::optional<std::pair<std::function<void()>, bool>> mcpMaintenanceUpdates::BeginBackground() {
  return app_.beginWork();
}

// Starts from the release status held locally and lays the machine's maintenance state over it.
// The agent's capability is worked out last, because it depends on both.
UpdateStatus mcpMaintenanceUpdates::Status() {
  UpdateStatus local = updateService(app_)->CurrentStatus();
  if (!readsMachine()) return local;
  // Its own bound, whatever the caller's deadline: the read never starts the helper.
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(3));
  auto [machine, err] = updateMaintenance(app_)->Status(ctx);
  // A failed read without a state is shown as "unavailable". A state that came along with the
  // error is kept, since it says more.
  if (err && machine.state.empty()) machine.state = "unavailable";
  return withAgentCapability(overlayMachineStatus(std::move(local), machine), machine);
}

// Reads the release feed, and for an explicit check also the machine. A background check returns
// after the feed, so it does not touch the maintenance helper.
std::pair<UpdateStatus, Error> mcpMaintenanceUpdates::Check(const Context& ctx,
                                                            bool explicit_check) {
  auto [status, err] = updateService(app_)->Check(ctx, explicit_check);
  if (!explicit_check || !readsMachine()) return {status, err};
  // The feed read may have used up the caller's time. The machine is then not asked, and the
  // cancellation is returned in place of the feed's own result.
  if (Error e = ctx.Err()) return {status, e};
  auto [machine, read_err] = updateMaintenance(app_)->Status(ctx);
  if (read_err && machine.state.empty()) machine.state = "unavailable";
  status = withAgentCapability(overlayMachineStatus(std::move(status), machine), machine);
  // An error of the feed outranks one of the machine read. In either case the digest is cleared,
  // so a failed check hands out nothing that could be passed on to update_apply.
  Error out = err ? err : read_err;
  if (out) status.ExpectedSHA256.clear();
  return {status, out};
}

// Adds what an agent needs for update_apply: the digest of the selected release and whether
// applying is open to it now. The digest is filled in even when applying is not possible.
UpdateStatus mcpMaintenanceUpdates::withAgentCapability(UpdateStatus s,
                                                        const maintenance::Status& m) {
  auto service = updateService(app_);
  if (auto release = service->SelectedRelease()) s.ExpectedSHA256 = release->sha256;
  auto [settings, err] = service->ReadSettings();
  // All of these must hold: settings readable, agent updates on, the machine ready for this
  // release, an installed version known, and a release available. An unreadable setting counts as
  // off.
  s.ApplyCapability = !err && settings.AgentUpdates && machineReadyFor(m, s) &&
                      m.installed_version.has_value() && s.State == "available";
  if (s.ApplyCapability) s.NextAction = "update_apply";
  return s;
}

// Installs only the release the caller named. The order is: setting, fresh feed read, comparison
// of version and digest, setting again, then the helper. Each step before the helper returns
// without installing, with the status known at that point.
std::pair<UpdateStatus, Error> mcpMaintenanceUpdates::Apply(const Context& ctx,
                                                            const std::string& version,
                                                            const std::string& digest) {
  auto service = updateService(app_);
  UpdateStatus local = service->CurrentStatus();
  auto [before, before_err] = service->ReadSettings();
  if (before_err || !before.AgentUpdates) {
    return {local,
            clierr::NewError("agent_updates_disabled",
                             "Enable locally: quinda update settings --agent-updates on.", 9)};
  }
  // An explicit check, so the comparison below uses the feed as it is now and not the status the
  // agent saw earlier.
  auto [checked, check_err] = service->Check(ctx, true);
  if (check_err) {
    return {checked, clierr::NewError("update_unavailable",
                                      "Release check failed. Nothing was installed.", 7)};
  }
  auto selected = service->SelectedRelease();
  // Both must match. The same version with another digest is a different release and is refused,
  // and so is a feed that selects no release.
  if (!selected || selected->version != version || selected->sha256 != digest) {
    return {checked, clierr::NewError("update_selection_changed",
                                      "Release changed. Call update_check. Nothing installed.", 6)};
  }
  // The person may have switched agent updates off while the feed was read.
  auto [now, now_err] = service->ReadSettings();
  if (now_err || !now.AgentUpdates) {
    return {checked,
            clierr::NewError("agent_updates_disabled",
                             "Agent updates are disabled. Use quinda update in a terminal.", 9)};
  }
  // The helper gets the record from this feed read, not the caller's texts, though version and
  // digest are equal by now.
  auto [machine, err] = agentUpdateMaintenance(app_)->Apply(ctx, *selected);
  // The machine's state is overlaid before the error is looked at, so a failed or unfinished
  // update still returns a status that shows how far it got.
  UpdateStatus status = overlayMachineStatus(std::move(checked), machine);
  Error mapped = maintenanceCommandError(err, machine);
  const clierr::Error* rec = clierr::Find(mapped);
  // A null error means success. An error without a record has no code to look up, so it is passed
  // on as it is.
  if (!mapped || rec == nullptr) return {status, mapped};
  // These messages tell an agent to ask for the status instead of repeating the update. A code
  // that is not listed keeps the message it came with.
  static const std::map<std::string, std::string, std::less<>> kAgentMessages = {
      {"update_pending", "Not finished. Call update_status."},
      {"update_unavailable", "Result not verified. Call update_status before retrying."},
      {"update_outcome_unknown", "Outcome unknown. Call update_status; do not retry."},
      {"update_not_installed", "Not installed. Call update_status before retrying."},
  };
  // rec points into the mapped error, so the message is changed on a copy. The code and the other
  // fields stay as they were.
  auto copy = std::make_shared<clierr::Error>(*rec);
  if (auto it = kAgentMessages.find(copy->Code); it != kAgentMessages.end()) {
    copy->Message = it->second;
  }
  return {status, clierr::ToError(copy)};
}

// --- results ------------------------------------------------------------------

mcp::CallToolResult mcpUpdateResult(json::Value value, bool is_error) {
  mcp::CallToolResult r = mcp::StructuredResult(std::move(value));
  r.isError = is_error;
  // Measures the whole result as it would be sent, not just the value, and a size of exactly
  // kMCPUpdateResultBytes still passes. The replacement is marked as an error even if the original
  // succeeded, because the caller does not get the record it asked for.
  if (json::Write(mcp::ToJSON(r)).size() <= kMCPUpdateResultBytes) return r;
  json::Value m = json::Value::MakeObject(
      {{"schema_version", json::Value::String("quinda.error.v1")},
       {"code", json::Value::String("update_status_too_large")},
       {"message", json::Value::String("Update status exceeds the connection limit. Run quinda "
                                       "update --status locally.")},
       {"retryable", json::Value::Bool(false)}});
  mcp::CallToolResult fixed = mcp::StructuredResult(std::move(m));
  fixed.isError = true;
  return fixed;
}

json::Value mcpUpdateErrorRecord(const Error& err, const std::optional<UpdateStatus>& status) {
  json::Value v = model::ToJSON(mcpErrorEnvelope(err));
  if (status) v.Set("status", updatecheck::StatusJSON(*status));
  return v;
}

// Sanitising comes first because it can change the length. limit counts bytes and leaves out the
// three dots, so the result can be limit + 3 bytes long. With limit 4 and "abcé", whose last
// letter takes bytes 3 and 4, the byte at 4 is a continuation, the cut moves back to 3, and the
// result is "abc...".
std::string boundedMCPUpdateText(std::string_view text, std::size_t limit) {
  std::string safe = security::SanitizeTerminal(text);
  if (safe.size() <= limit) return safe;
  // A continuation byte just past the cut means the sequence it belongs to
  // does not fit whole: cut before that sequence's first byte.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
  return safe.substr(0, cut) + "...";
}

// --- the per-server state -----------------------------------------------------

struct mcpUpdates::lane {
  // Guards check and closed, which the thread, refresh and the destructor share. made is set by
  // the constructor and not used by the thread.
  std::mutex mu;
  std::condition_variable wake;
  std::function<void()> check;  // the one waiting to run (checking_ holds any other back)
  bool made = false;            // the thread runs
  bool closed = false;          // the server has gone: the thread ends
};

// Starts one detached thread that runs the background checks one after another. Failing to start
// it does not fail the server: made stays false and refresh skips its checks.
mcpUpdates::mcpUpdates(std::shared_ptr<mcpUpdateService> service, clock now)
    : service_(std::move(service)), now_(std::move(now)), lane_(std::make_shared<lane>()) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  env = httpx::ProcessEnvironment();
  try {
    // The thread holds the lane, not the server: a check holds the server
    // only while it runs, and lets it go outside the lane's lock.
    std::thread([l = lane_] {
      std::unique_lock lock(l->mu);
      for (;;) {
        // The condition is tested before sleeping, so a check handed over before the thread got
        // here is not missed, and a spurious wake-up goes back to waiting.
        l->wake.wait(lock, [&l] { return l->closed || l->check; });
        // Reached with no check only when the lane is closed. A check that was already handed over
        // is run first, so its checking_ flag and its background work are still released.
        if (!l->check) return;
        // Empties the slot while the lock is held, then runs the check without it, so refresh and
        // the destructor don't wait for a network read.
        std::function<void()> check = std::exchange(l->check, nullptr);
        lock.unlock();
        check();
        // Drops the check's hold on the server while the lock is free. If that was the last hold,
        // ~mcpUpdates runs right here and takes the same mutex, which would deadlock if the lock
        // had been taken again first.
        check = nullptr;
        lock.lock();
      }
    }).detach();
    lane_->made = true;
  } catch (const std::exception&) {
    // No thread: the background checks are skipped (refresh).
  }
}

// Tells the thread to end but does not wait for it. Joining would be wrong because this destructor
// can run on that very thread. The thread keeps its own hold on the lane, so the mutex and the
// condition outlive this object.
mcpUpdates::~mcpUpdates() {
  {
    std::lock_guard lock(lane_->mu);
    lane_->closed = true;
  }
  lane_->wake.notify_all();
}

mcp::ServerOptions mcpUpdateServerOptions(const std::shared_ptr<mcpUpdates>& updates) {
  mcp::ServerOptions o;
  o.initializedHandler = [updates](const Context& ctx) { updates->initializedHandler(ctx); };
  return o;
}

void mcpUpdates::initializedHandler(const Context& ctx) {
  // Set first, because refresh returns at once while it is false.
  initialized_ = true;
  refresh(ctx);
}

// Prefers the status held in memory, as this is called for notices and before background checks.
// Only a service that holds none is asked for its full Status.
UpdateStatus mcpUpdates::cachedStatus() {
  if (auto cached = service_->CachedStatus()) return *cached;
  return service_->Status();
}

// Starts at most one background check at a time and returns without waiting for it. checking_ is
// taken here and given back by the check itself or by whichever path skips it; a path that forgot
// to do so would stop background checks for good.
void mcpUpdates::refresh(const Context&) {
  if (!initialized_) return;
  bool expected = false;
  if (!checking_.compare_exchange_strong(expected, true)) return;
  std::function<void()> done = [] {};
  // No value means the service doesn't count background work, and done stays an empty function. A
  // value whose flag is false means the work may not start: the flag is given back and nothing is
  // left to end.
  if (auto begun = service_->BeginBackground()) {
    if (!begun->second) {
      checking_ = false;
      return;
    }
    if (begun->first) done = std::move(begun->first);
  }
  // The request's own cancellation must not end the check: it outlives the call.
  bool handed = false;
  try {
    // The check holds the server through shared_from_this, so the object can't go away while the
    // check waits or runs. done is copied in, which leaves the local one for the path where the
    // check is not handed over.
    std::function<void()> check = [self = shared_from_this(), done] {
      {
        const Context bounded = Context::Background().WithTimeout(kMCPBackgroundBudget);
        // A build that doesn't know its own version skips the feed read, but still goes through
        // the clean-up below.
        if (self->cachedStatus().RunningVersion != "unknown")
          (void)self->service_->Check(bounded, false);
        bounded.Cancel();
      }
      // Cleared before done is called, so a new refresh can begin as soon as this work is reported
      // as ended.
      self->checking_ = false;
      done();
    };
    std::lock_guard lock(lane_->mu);
    // Without the thread, or after the server closed, nobody would empty the slot. handed stays
    // false and the code at the end releases what was taken.
    if (lane_->made && !lane_->closed) {
      lane_->check = std::move(check);
      handed = true;
    }
  } catch (const std::exception&) {
  }
  // The lock was released with the end of the try block, so the woken thread can take it at once.
  // From here the check is the one that calls done.
  if (handed) {
    lane_->wake.notify_one();
    return;
  }
  // No thread (or no memory) for the check: it is skipped, and the
  // background work it was counted as ends, so the command can end too.
  checking_ = false;
  done();
}

// Adds a short update notice to a successful result. Each condition that fails returns with the
// result unchanged, so a notice that can't be given does not turn a good answer into an error.
void mcpUpdates::addNotice(mcp::CallToolResult& result) {
  if (env("QUINDA_NO_UPDATE_CHECK") == "1") return;
  auto [settings, err] = service_->Settings();
  if (err || settings.Checks != "auto") return;
  UpdateStatus status = cachedStatus();
  if (!updatecheck::CanNotify(status) || !status.LatestVersion) return;
  if (!result.structuredContent) return;
  // Works on a copy made through JSON text. The result itself is replaced only when the new object
  // is complete, and a result that is not an object can't carry the extra member.
  auto object = json::Parse(json::Write(*result.structuredContent));
  if (!object || !object->IsObject()) return;
  const auto now = now_();
  // Held until the time is recorded, so two calls at once can't both announce the same version.
  std::lock_guard<std::mutex> held(mu_);
  if (auto it = notices_.find(*status.LatestVersion); it != notices_.end()) {
    // Times are kept per version, so a newer release is announced without waiting for the interval
    // of the last. A clock that has moved back before the recorded time also gives no notice. At
    // exactly the interval the notice is due again.
    if (now < it->second || now - it->second < kMCPNoticeInterval) return;
  }
  json::Value::Object notice;
  notice.emplace_back("latest_version", json::Value::String(*status.LatestVersion));
  notice.emplace_back("state", json::Value::String(status.State));
  notice.emplace_back("next_action", json::Value::String("update_check"));
  object->Set("update", json::Value::MakeObject(std::move(notice)));
  // Text content and structured content are both written from the same object, so a client sees
  // the notice whichever of the two it reads. Any earlier content is replaced.
  std::string text = json::Write(*object);
  result.content = json::Value::MakeArray({mcp::TextContent(text)});
  result.structuredContent = std::move(*object);
  // Recorded last, so a result that could not carry the notice doesn't use up the interval.
  notices_[*status.LatestVersion] = now;
}

// Wraps the server's methods and acts on their finished results. Update tools get their size bound
// and error form here; other successful tool calls may start a background check, and the
// connection tool may also carry a notice.
mcp::Middleware mcpUpdates::middleware() {
  // A weak hold, so the middleware does not keep this object alive. Once the object is gone,
  // results pass through unchanged.
  std::weak_ptr<mcpUpdates> weak = weak_from_this();
  return [weak](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [weak, next](const Context& ctx, const std::string& method,
                        const mcp::Request& request) -> Result<mcp::MethodResult> {
      auto r = next(ctx, method, request);
      auto self = weak.lock();
      if (!self) return r;
      if (method == "server/discover" && r) {
        // A client that begins with server/discover starts the first check here. exchange makes
        // sure that only the first such call does it, and that it does nothing when the
        // initialized handler came earlier.
        if (!self->initialized_.exchange(true)) self->refresh(ctx);
      }
      if (method != "tools/call") return r;
      auto params = mcp::RawCallToolParams(request);
      if (!params) return r;
      const std::string& name = params->name;
      const bool connection = name == mcpToolNamed(mcpToolRole::connection);
      // The update tools leave this branch without a notice or a background check, since they
      // report on updates themselves.
      if (isMCPUpdateTool(name)) {
        if (!r || !r->tool) return r;
        mcp::CallToolResult& t = *r->tool;
        mcp::MethodResult out;
        // Results of the update handlers have structured content and are bounded again here. An
        // error without it did not come from those handlers and gets the record form the output
        // schemas declare.
        if (!t.isError || t.structuredContent) {
          out.tool = std::make_shared<mcp::CallToolResult>(
              mcpUpdateResult(t.structuredContent.value_or(json::Value()), t.isError));
        } else {
          // The library refused the arguments before any handler ran.
          out.tool = std::make_shared<mcp::CallToolResult>(errorResult(
              clierr::ToError(clierr::Field("arguments", std::string(mcpArgumentHint(name))))));
        }
        return out;
      }
      // Failed calls get no notice and start no check.
      if (!r || !r->tool || r->tool->isError) return r;
      // The notice uses the status already held; the refresh after it can only help a later call.
      if (connection) self->addNotice(*r->tool);
      self->refresh(ctx);
      return r;
    };
  };
}

namespace {

// update_check: the release feed read now.
Result<mcp::CallToolResult> checkReleaseTool(mcpUpdateService& service, const Context& ctx) {
  // The status is attached to the error as well, so the agent still learns what is known. The
  // cause of the failure is replaced by one fixed message.
  auto [status, err] = service.Check(ctx, true);
  if (err)
    return errorResult(clierr::NewError("update_unavailable", "Release check failed.", 7), status);
  return mcpUpdateResult(updatecheck::StatusJSON(status), false);
}

// update_apply: the release named by its exact version and digest, asked of
// the helper when the owner lets agents update.
Result<mcp::CallToolResult> applyUpdateTool(mcpUpdateService& service, const Context& ctx,
                                            const mcp::CallToolRequest& call) {
  updateApplyInput in;
  if (!json::Decode(call.arguments, in)) {
    return errorResult(
        clierr::ToError(clierr::Field("arguments", std::string(mcpArgumentHint("update_apply")))));
  }
  // The request rules of the helper decide which texts can name a release.
  maintenance::Request candidate{std::string(maintenance::kRequestSchemaV1),
                                 "update",
                                 std::string(32, '0'),
                                 in.ExpectedVersion,
                                 in.ExpectedSHA256,
                                 1,
                                 0};
  // The candidate exists only to be validated and is not sent. Its other members are fixed, so the
  // outcome depends on the caller's version and digest.
  if (!maintenance::ValidateRequest(candidate)) {
    return errorResult(clierr::ToError(clierr::Field(
        "arguments", "Use the exact expected_version and expected_sha256 from update_check.")));
  }
  // Asked after the arguments were checked, so malformed input is reported as such even where
  // updates are not offered.
  if (!service.OffersApply()) {
    return errorResult(
        clierr::NewError("agent_updates_disabled", "Use quinda update in a local terminal.", 9));
  }
  auto [status, err] = service.Apply(ctx, in.ExpectedVersion, in.ExpectedSHA256);
  if (err) return errorResult(err, status);
  return mcpUpdateResult(updatecheck::StatusJSON(status), false);
}

// uninstall_preview: the removal categories, where the service offers them.
Result<mcp::CallToolResult> previewUninstallTool(mcpUpdateService& service, const Context& ctx) {
  // Asked before the preview is made, with the same code and message as the default
  // UninstallPreview gives.
  if (!service.OffersUninstallPreview()) {
    return errorResult(clierr::NewError("uninstall_preview_unavailable",
                                        "Use quinda uninstall --dry-run locally.", 7));
  }
  auto preview = service.UninstallPreview(ctx);
  if (!preview) return errorResult(preview.error());
  return mcpUpdateResult(std::move(*preview), false);
}

}  // namespace

// Registers the four maintenance tools and then the middleware that bounds their results. The
// object must already be owned by a shared_ptr, as shared_from_this throws otherwise. The handlers
// hold it strongly, so it lives as long as the tools are registered.
void mcpUpdates::addTools(mcp::Server& server) {
  auto self = shared_from_this();
  auto add = [&server](mcp::Tool tool, const json::Value& input, mcp::ToolHandler handler) {
    tool.inputSchema = input;
    // A tool the server refuses ends the process. The names and schemas are fixed in the code, so
    // a refusal is a programming error and not something to handle at run time.
    if (!server.AddTool(std::move(tool), std::move(handler))) std::abort();
  };
  const json::Value& empty = mcp::SchemaFor<emptyInput>();

  add(maintenanceTool("update_check",
                      "Check the official Quinda release feed now, without installing. "
                      "Independent of Bitbucket login and repository permissions. Returns "
                      "compact availability and a manual next action.",
                      empty, namedStatusSchema()),
      empty,
      [self](const Context& ctx, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
        return checkReleaseTool(*self->service_, ctx);
      });
  add(maintenanceTool("update_status",
                      "Inspect local Quinda installed/running versions, maintenance state and "
                      "cached release status without network or Bitbucket login. No "
                      "installation, approval or reconciliation is started.",
                      empty, statusSchema()),
      empty, [self](const Context&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
        // Takes the status directly from the service without the caller's context: the machine
        // read inside Status sets its own time limit.
        return mcpUpdateResult(updatecheck::StatusJSON(self->service_->Status()), false);
      });
  add(maintenanceTool(
          "update_apply",
          "Request the exact official update returned by update_check, only when the user asks. "
          "Requires the local owner's agent-update setting and macOS administrator approval. "
          "Independent of Bitbucket permissions. If the response is lost, call update_status, "
          "never repeat apply. Installed and running versions differ until the user reconnects "
          "this server.",
          mcp::SchemaFor<updateApplyInput>(), namedStatusSchema()),
      mcp::SchemaFor<updateApplyInput>(),
      [self](const Context& ctx, const mcp::CallToolRequest& call) -> Result<mcp::CallToolResult> {
        // The call is passed on whole because its arguments are decoded in applyUpdateTool. The
        // other three handlers ignore theirs.
        return applyUpdateTool(*self->service_, ctx, call);
      });
  add(maintenanceTool(
          "uninstall_preview",
          "Preview removal categories without deletion, passwords, Keychain queries or approval. "
          "Use quinda uninstall --dry-run for local details. The person's Mac terminal can run "
          "quinda uninstall to remove the shared command and selected user data, or add "
          "--data-only to keep the command. Other users lose the shared command but keep their "
          "private data. Bitbucket/browser state, projects and client registrations remain. No "
          "MCP deletion tool.",
          empty, previewSchema()),
      empty,
      [self](const Context& ctx, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
        return previewUninstallTool(*self->service_, ctx);
      });
  server.AddReceivingMiddleware(middleware());
}

}  // namespace quinda::app
