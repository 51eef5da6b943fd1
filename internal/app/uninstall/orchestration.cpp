// A confirmed uninstall: the plan, the confirmation, the leases and guards in
// their order, the journaled execution and, in full mode, the helper's removal
// session, committed only from inside the cleanup once the user's data is
// verified gone. Exactly one result is written or one error returned.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/dispatch.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/uninstall/group.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/quote.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/keychain.hpp"
#include "internal/uninstall/service.hpp"

namespace quinda::app {
namespace {

using uninstall::CleanupResult;

// Wraps a command error record as an Error. The upstream value carries the machine-readable
// result; without one the record has none.
Error uninstallRecord(std::string code, std::string message, int exit, std::string_view outcome,
                      std::optional<json::Value> upstream = std::nullopt) {
  auto r = clierr::New(std::move(code), std::move(message), exit);
  r->Outcome = std::string(outcome);
  r->Upstream = std::move(upstream);
  return clierr::ToError(r);
}

CleanupResult notRemoved() {
  CleanupResult r;
  // An empty schema_version marks a result of a cleanup that never ran. The state rows below skip
  // such a result and cleanupFailure attaches no upstream for it, so a failure before execution
  // cannot be reported as partial.
  r.schema_version.clear();
  return r;
}

// A null user or status becomes a JSON null rather than a missing key, so readers find the same
// five keys in each result.
json::Value fullResult(const std::string& state, const CleanupResult* user,
                       const maintenance::RemovalStatus* status, const std::string& next) {
  json::Value::Object o;
  o.emplace_back("schema_version", json::Value::String("quinda.uninstall-result.v1"));
  o.emplace_back("state", json::Value::String(state));
  o.emplace_back("user", user ? json::Encode(*user) : json::Value());
  o.emplace_back("installation", status ? maintenance::RemovalStatusJSON(*status) : json::Value());
  o.emplace_back("next_action", json::Value::String(next));
  return json::Value::MakeObject(std::move(o));
}

// Releases what the run took, the last taken first, after the result.
struct held {
  std::unique_ptr<installationGuard> gate;
  std::unique_ptr<removalSession> session;
  std::unique_ptr<usage::Lease> lease;
  std::unique_ptr<cleanupUpdateGuard> update;
  // A run can stop at any stage, so each member may still be null. Gate and session are never both
  // set, since holdInstallation takes one or the other by mode. Close is called explicitly because
  // the adapters for the guard and the session do not call it on destruction. Results of Close are
  // dropped: the outcome is already decided. A session that was not committed is closed here, and
  // the helper then removes nothing.
  ~held() {
    if (update) update->Close();
    if (lease) (void)lease->Close();
    if (gate) (void)gate->Close();
    if (session) (void)session->Close();
  }
};

// One row of the cleanup failure table; the first row that matches wins.
struct cleanupRow {
  // Takes both values because some rows go by the state of the result and others by the identity
  // of the error.
  std::function<bool(const Error&, const CleanupResult&)> matches;
  const char* code;
  std::string message;
  int exit;
  std::string_view outcome;
};

const std::vector<cleanupRow>& cleanupRows() {
  // Matches only a result that was really produced, judged by its schema_version. These rows stand
  // first in the table so that what happened outranks why it stopped: a result in state "partial"
  // with a processes-active error gives "cleanup_partial" and exit 11, not a message that nothing
  // was removed.
  auto state = [](const char* s) {
    return [s](const Error&, const CleanupResult& r) {
      return !r.schema_version.empty() && r.state == s;
    };
  };
  // Keeps the function, not the error it returns, so the sentinel is fetched at each match.
  auto is = [](const Error& (*sentinel)()) {
    return [sentinel](const Error& e, const CleanupResult&) { return e.Is(sentinel()); };
  };
  // Built once, on the first call, and shared afterwards, so the rows must not depend on a
  // particular run.
  static const std::vector<cleanupRow> rows = {
      {state("partial"), "cleanup_partial",
       "Some cleanup may already have completed. The remaining state is recorded. Run quinda "
       "uninstall --data-only to continue that same cleanup; the shared program remains installed.",
       11, clierr::OutcomePartial},
      {state("unknown"), "cleanup_outcome_unknown",
       "Cleanup could not verify its final result. Run quinda uninstall --data-only to inspect and "
       "continue the recorded scope.",
       10, clierr::OutcomeUnknown},
      {is(uninstall::errCredentialStoresIncomplete), "cleanup_credentials_unavailable",
       std::string(uninstall::PlatformKeychainGuidance().refused) + " Nothing was removed.", 3,
       clierr::OutcomeNotSent},
      {is(uninstall::errCleanupScopeChanged), "stale_preview",
       "The selected local state changed after the preview. Nothing was removed. Run quinda "
       "uninstall --data-only again to inspect and confirm the current scope.",
       6, clierr::OutcomeNotSent},
      {is(uninstall::errProcessesActive), "local_state_in_use",
       "Finish other Quinda commands and close agent connections, including old or custom copies, "
       "before removing local data. Nothing was removed.",
       6, clierr::OutcomeNotSent},
      {is(uninstall::errProcessesUnknown), "cleanup_processes_unknown",
       "Quinda could not completely inspect this user's running commands. Close old or custom "
       "Quinda clients and try again. Nothing was removed.",
       6, clierr::OutcomeNotSent},
      {[](const Error& e, const CleanupResult&) {
         // Two different errors share this row, since the user's next step, settling the update,
         // is the same for both.
         return e.Is(maintenance::ErrInProgress()) || e.Is(macnative::ErrReconcile());
       },
       "cleanup_update_pending",
       "An update is running or its result is not yet known. Run quinda update --status and, if "
       "needed, quinda update --status --reconcile before removing local data. Nothing was "
       "removed.",
       6, clierr::OutcomeNotSent},
  };
  return rows;
}

}  // namespace

Error cleanupFailure(const Error& err, const CleanupResult& result) {
  std::optional<json::Value> upstream;
  if (!result.schema_version.empty()) {
    upstream = json::Value::MakeObject({{"cleanup", json::Encode(result)}});
  }
  for (const cleanupRow& row : cleanupRows()) {
    if (row.matches(err, result))
      return uninstallRecord(row.code, row.message, row.exit, row.outcome, upstream);
  }
  // Tested after the table, so an interrupt that left a partial or unknown state is reported with
  // that state; only one that matches no row is returned as a plain stop.
  if (IsStop(err)) return err;
  // The fallback for errors without a row, for example an update guard that fails with an error of
  // its own: exit 6, with the result attached if there was one.
  return uninstallRecord(
      "cleanup_blocked",
      "The local cleanup scope could not be safely verified. Run quinda uninstall "
      "--dry-run and resolve its path or credential warnings. Nothing was removed.",
      6, clierr::OutcomeNotSent, upstream);
}

namespace {

// The record a failed full removal ends with, but for its result.
struct fullRemovalEnding {
  std::string code;
  int exit;
  std::string_view outcome;
  std::string state;
  std::string next;
  std::string message;
};

// A full removal whose helper was not asked to commit: the user's cleanup
// may have begun, or else why the installation stayed as it was.
fullRemovalEnding uncommittedRemovalEnding(const Error& err, const CleanupResult* user,
                                           const maintenance::RemovalStatus* status) {
  // The user's state is tested first, because the endings below say that nothing was removed. With
  // a state of "partial" the answer is exit 11 whatever the error or the helper's status says.
  // Failures before the cleanup pass a null user and go on to the next tests.
  if (user && (user->state == "partial" || user->state == "unknown" ||
               user->state == "pending_finalization")) {
    return {"uninstall_partial", 11, clierr::OutcomePartial, "partial", "retry_uninstall",
            "Some selected local data was removed, but uninstall did not finish. Run quinda "
            "uninstall again to continue the recorded user scope."};
  }
  // The error can be empty: holdInstallation passes none when the helper answered but was not
  // ready. Hence the test before the call to Is.
  if (err && err.Is(macupdate::ErrApprovalCanceled())) {
    return {"uninstall_approval_required", 9, clierr::OutcomeNotSent, "not_removed",
            "approve_in_terminal",
            "Administrator approval is required to remove the shared command. Run quinda uninstall "
            "in your terminal, or use --data-only without administrator approval. Nothing was "
            "removed."};
  }
  // The next action is tested before the state. A status with state "busy" and next action
  // "update_status" therefore gives "cleanup_update_pending", not "installation_in_use".
  if (status && status->next_action == "update_status") {
    return {"cleanup_update_pending", 6, clierr::OutcomeNotSent, "not_removed", "update_status",
            "An update is unfinished. Run quinda update --status and, if needed, quinda update "
            "--status --reconcile before uninstalling. Nothing was removed."};
  }
  if (status && status->state == "busy") {
    return {"installation_in_use", 6, clierr::OutcomeNotSent, "not_removed", "close_connections",
            "Close other Quinda commands and agent connections for every user of this Mac, then "
            "run quinda uninstall again. Nothing was removed."};
  }
  // What is left ends here, such as a prepare step that could not verify the installed release.
  return {"uninstall_not_supported", 6, clierr::OutcomeNotSent, "not_removed",
          "data_only_or_manual_removal",
          "The official Mac installation could not be verified. Nothing was removed. Use quinda "
          "uninstall --data-only to remove only your local data, or follow your package manager's "
          "removal instructions."};
}

// A full removal the cleanup committed once the user's data was gone, by
// what the helper last said of the installation.
fullRemovalEnding committedRemovalEnding(const maintenance::RemovalStatus* status) {
  // The helper says the program is still there while the user's data is already gone, so the
  // ending is partial with exit 11 and a plain retry is the right advice.
  if (status && (status->state == "not_removed" || status->state == "busy")) {
    return {"uninstall_partial", 11, clierr::OutcomePartial, "partial", "retry_uninstall",
            "The selected user data was cleaned up, but the shared program was not removed. Close "
            "other Quinda commands and agent connections, then run quinda uninstall to continue."};
  }
  // Shared by the two endings below. Both warn against a blind repeat, because the removal may
  // have gone part of the way.
  const std::string verification =
      std::string(
          "Removal started but its complete result could not be verified. Do not repeat "
          "it blindly. If Quinda is missing or cannot verify its installation, reinstall "
          "it from ") +
      kInstallPage + " and run quinda uninstall to continue the recorded user cleanup.";
  // "removed" can arrive here too: the helper finished, but the cleanup around it still returned
  // an error. That is partial, not success.
  if (status && (status->state == "partial" || status->state == "removed")) {
    return {"uninstall_partial", 11, clierr::OutcomePartial, "partial", "verified_reinstall",
            verification};
  }
  // Reached without a status, as when Commit itself failed and commitRemoval cleared the last one,
  // or with a state not named above. The outcome is then unknown, with exit 10.
  return {"uninstall_outcome_unknown", 10, clierr::OutcomeUnknown, "unknown", "verified_reinstall",
          verification};
}

}  // namespace

Error fullRemovalFailure(const Error& err, const CleanupResult* user,
                         const maintenance::RemovalStatus* status, bool committed) {
  // A status without a schema_version was never filled in, so it counts as no status and appears
  // as null in the result.
  if (status && status->schema_version.empty()) status = nullptr;
  // An interrupt is returned as it is only before the commit. Afterwards the caller needs the full
  // record, because the shared program may already be affected.
  if (!committed && err && IsStop(err)) return err;
  const fullRemovalEnding end =
      committed ? committedRemovalEnding(status) : uncommittedRemovalEnding(err, user, status);
  return uninstallRecord(
      end.code, end.message, end.exit, end.outcome,
      json::Value::MakeObject({{"uninstall", fullResult(end.state, user, status, end.next)}}));
}

std::string cleanupPreviewText(const uninstall::CleanupPlan& plan) {
  const uninstall::Inventory& p = plan.Preview;
  std::string t = "Remove this user's Quinda data? This cannot be undone.\n";
  // Tested before Recovery, so a plan with both flags gets this text. The two differ in what the
  // counts mean: fresh here, from the original preview in the other branch.
  if (plan.Rescoped) {
    t += "This continues an unfinished cleanup whose data changed since it began; it now also "
         "removes what was added or changed.\nThe following counts are from a fresh preview.\n";
  } else if (plan.Recovery) {
    t += "This continues the original unfinished cleanup without expanding its scope.\n"
         "The following counts are from the original preview; some of this data may already be "
         "gone.\n";
  }
  // Tests whether a count exists, not its value: a known count of 0 is still printed, while an
  // unknown one leaves the line out.
  if (p.profile_count) {
    t += "Saved logins: " + std::to_string(*p.profile_count) +
         ". This is not a count of stored credential entries.\n";
  }
  // Paths are quoted as JSON strings, so a quote mark or a line break in a name cannot blur where
  // the path ends in the preview.
  for (const uninstall::Root& r : p.roots) {
    t += "Folder " + json::Quote(r.path) + ": " + std::to_string(r.files) + " observed files.\n";
  }
  for (const uninstall::File& f : p.connections) t += "Connection " + json::Quote(f.Path) + ".\n";
  // The preview may promise the removal of keychain entries only when the keychains are not set
  // aside. cleanedUpText makes the same test, so the final message agrees with what was confirmed.
  if (uninstall::keychainsSetAside(p)) {
    t += std::string(uninstall::PlatformKeychainGuidance().setAside) + " " +
         std::string(uninstall::PlatformKeychainGuidance().removeLater) + "\n";
  } else {
    t += "This also removes every entry under the exact Quinda Keychain service, including saved "
         "Pipeline secrets. The preview does not read their contents.\n";
  }
  // In full mode confirm searches for the opening words of this sentence and replaces them. Change
  // the wording in both places together, or the full preview will still say that the shared
  // program remains.
  t += "The shared program, other users, Bitbucket and browser access, projects, downloads, "
       "environment credentials and AI-client registrations remain.\n";
  return t;
}

namespace {

// One confirmed removal: the plan and, in full mode, the helper's request,
// what the run holds, the helper's last status and whether the cleanup
// committed the helper's removal.
struct confirmedUninstall {
  // The application, the context and the dependencies are references, so the object must stay
  // within the call that received them. The steps below run in the order cleanupSelected gives,
  // each relying on fields set by the one before.
  App& app;
  const Context& ctx;
  const bool full;
  const uninstallDependencies& deps;
  cleanupRuntime runtime;
  std::shared_ptr<const uninstall::Service> service;
  std::optional<uninstall::CleanupPlan> plan;
  removalRuntime removal;
  maintenance::RemovalRequest request;
  held h;
  // Holds "ready" once the helper has answered, then the status from the commit, and is empty
  // again if the commit brought no answer. Failure records show whatever it holds at that moment.
  std::optional<maintenance::RemovalStatus> final_status;
  // Chooses between the two families of endings in fullRemovalFailure, so it must turn true before
  // the commit is sent.
  bool committed = false;
  int rechecks = 0;

  confirmedUninstall(App& a, const Context& c, bool f, const uninstallDependencies& d)
      : app(a), ctx(c), full(f), deps(d) {}

  Status openService() {
    // The removal entry is required only in full mode; a data-only run works without it. The
    // functions inside the runtime are checked later, in holdUserData.
    if (!deps.cleanup || !deps.service || !deps.confirm || (full && !deps.removal)) {
      return Fail(missingDependency("the uninstall runtime"));
    }
    runtime = deps.cleanup();
    if (runtime.platform != "darwin") {
      return clierr::Fail(clierr::New("cleanup_platform_unsupported",
                                      "Automatic local-data cleanup is currently available on Mac "
                                      "only. Use quinda uninstall --dry-run to inspect the known "
                                      "local paths.",
                                      4));
    }
    service = deps.service();
    if (!service) {
      return clierr::Fail(
          clierr::New("cleanup_unavailable",
                      "Local data cleanup could not be prepared. Nothing was removed.", 6));
    }
    return {};
  }

  Status preparePlan(const std::vector<std::string>& files) {
    auto prepared = service->PrepareCleanup(ctx, {false, files});
    // An interrupt that ended a step of the inventory (a keyring call the
    // Secret Service left unanswered) ends the run before anything is removed:
    // it is no store that could not be inspected.
    if (Error stopped = ctx.Err(); !prepared && stopped) return Fail(stopped);
    // Nothing has run yet, so the empty result keeps the state rows from matching and the error
    // alone chooses the record.
    if (!prepared) return Fail(cleanupFailure(prepared.error(), notRemoved()));
    // From here on the plan is set. The later steps dereference it without a test, so none of them
    // may run before this one succeeds.
    plan = std::move(*prepared);
    return {};
  }

  Status prepareHelper() {
    if (!full) return {};
    removal = deps.removal();
    // Both functions are checked before the first is called, so a runtime without start fails
    // before the confirmation and not after it.
    if (!removal.prepare || !removal.start) return Fail(missingDependency("the helper"));
    auto prepared = removal.prepare(ctx);
    // No session exists and no data was touched, so there is neither a user result nor a status to
    // pass.
    if (!prepared) return Fail(fullRemovalFailure(prepared.error(), nullptr, nullptr, false));
    request = *prepared;
    return {};
  }

  Status confirm() {
    // When guided setup is not available no question is asked: the run fails with exit 9 and
    // carries the preview in the record, so the caller can inspect it and repeat with --yes. A run
    // with --yes does not come here.
    if (!guidedSetup(app)) {
      return Fail(uninstallRecord(
          "cleanup_confirmation_required",
          std::string("Preview the selected data with quinda uninstall --dry-run, then use ") +
              (full ? "quinda uninstall --yes" : "quinda uninstall --data-only --yes") +
              " to confirm irreversible removal. Keep the same --connection-file selections.",
          9, clierr::OutcomeNotSent,
          json::Value::MakeObject({{"preview", json::Encode(plan->Preview)}})));
    }
    std::string preview = cleanupPreviewText(*plan);
    std::string action = "remove this user's Quinda logins and local data";
    if (full) {
      // The data-only preview says the shared program remains, which is untrue in full mode. The
      // sentence that began "The shared program, other users, Bitbucket and browser access"
      // becomes "Other users' private data, Bitbucket and browser access". If the words are not
      // found, the text is left as it is.
      const std::string from = "The shared program, other users, Bitbucket";
      if (auto at = preview.find(from); at != std::string::npos) {
        preview.replace(at, from.size(), "Other users' private data, Bitbucket");
      }
      preview +=
          "\nAlso remove the official Quinda command from this Mac? Other users will lose the "
          "command, but their private data will remain. Administrator approval is required.\n";
      action = "remove Quinda from this Mac and this user's selected local data";
    }
    return deps.confirm(ctx, action, preview);
  }

  // The helper's session, ready to remove, in full mode; the installation
  // gate otherwise.
  Status holdInstallation() {
    if (!full) {
      auto gate = app.acquireInstallation(ctx);
      if (!gate) return Fail(installationError(gate.error()));
      h.gate = std::move(*gate);
      return {};
    }
    auto session = removal.start(ctx, request, guidedSetup(app), *app.Err);
    if (!session) return Fail(fullRemovalFailure(session.error(), nullptr, nullptr, false));
    // Stored before Ready is asked, so the session is closed by held when the answer is a refusal.
    h.session = std::move(*session);
    auto ready = h.session->Ready();
    if (!ready || ready->state != "ready") {
      // Exactly one of error and status is passed: a failed call gives its error and no status, an
      // answer other than "ready" gives the status and an empty error.
      return Fail(fullRemovalFailure(ready ? Error() : ready.error(), nullptr,
                                     ready ? &*ready : nullptr, false));
    }
    // Kept so that a failure between here and the commit can still report what the helper last
    // said.
    final_status = *ready;
    return {};
  }

  // The usage lease, the process check and the update guard.
  Status holdUserData() {
    auto folder = app.usageRoot();
    if (!folder) return Fail(usageError(folder.error()));
    auto lease = usage::Acquire(ctx, *folder, true);
    if (!lease) {
      // A lease in use means another command is active, so it is turned into the error the process
      // check uses and ends as "local_state_in_use" with exit 6.
      if (lease.error().Is(usage::ErrInUse())) {
        return Fail(cleanupFailure(uninstall::errProcessesActive(), notRemoved()));
      }
      return Fail(usageError(lease.error()));
    }
    h.lease = std::move(*lease);
    // The credentials function is first used in the cleanup, but it is checked here, before any
    // data is removed.
    if (!runtime.processes || !runtime.update || !runtime.credentials) {
      return Fail(missingDependency("the cleanup runtime"));
    }
    // The processes are checked before the update guard is taken, so active commands are reported
    // as such even when the guard could not be had.
    if (Status s = runtime.processes(ctx); !s) return Fail(cleanupFailure(s.error(), notRemoved()));
    auto guard = runtime.update(ctx);
    if (!guard) return Fail(cleanupFailure(guard.error(), notRemoved()));
    h.update = std::move(*guard);
    return {};
  }

  // Given to the service as its recheck during the cleanup. In full mode there is no gate, so only
  // the lease and the update guard are validated; both are set because holdUserData succeeded.
  Status validateGuards() {
    if (h.gate) {
      if (Status s = h.gate->Validate(); !s) return s;
    }
    if (Status s = h.lease->Validate(); !s) return s;
    if (Status s = h.update->Validate(ctx); !s) return s;
    // The counter is raised before the comparison: calls one and two repeat the process check, and
    // the third makes it 3 and skips the check. The leases are still validated on each call.
    if (++rechecks <= 2) return runtime.processes(ctx);
    return {};
  }

  // The helper's removal, committed from inside the cleanup once the user's
  // data is verified gone.
  Status commitRemoval(const Context& c) {
    // Set before the request goes out. If Commit fails without an answer, the helper may still
    // have acted, and the run must not claim that nothing was removed.
    committed = true;
    auto status = h.session->Commit(c);
    if (!status) {
      // Drops the earlier "ready", which no longer describes the installation; the record then
      // shows null for it and the ending is unknown.
      final_status.reset();
      return Fail(status.error());
    }
    final_status = *status;
    if (status->state == "removed") return {};
    // An answer other than "removed" fails the cleanup's last step. The record is chosen by the
    // stored status, since the committed endings do not look at the error.
    return Fail(macnative::ErrReconcile());
  }

  uninstall::CleanupOptions cleanupOptions() {
    uninstall::CleanupOptions options;
    // Paths created by the lease and by the update guard are joined, so the cleanup learns of both
    // sets. The lease and the guard must therefore be held before the options are built.
    options.CreatedPaths = h.lease->CreatedPaths();
    for (const usage::CreatedPath& p : h.update->CreatedPaths()) options.CreatedPaths.push_back(p);
    options.ValidateGuards = [this]() { return validateGuards(); };
    options.CleanupCredentials = runtime.credentials;
    // Left unset in a data-only run, so the cleanup has no route to the helper there.
    if (full) options.Finalize = [this](const Context& c) { return commitRemoval(c); };
    return options;
  }

  Status cleanUp() {
    uninstall::CleanupOptions options = cleanupOptions();
    // The result is meaningful even beside an error: its state decides whether the failure counts
    // as partial, unknown or nothing removed.
    auto [result, err] = service->ExecuteCleanup(ctx, *plan, options);
    if (err) {
      if (full) {
        return Fail(
            fullRemovalFailure(err, &result, final_status ? &*final_status : nullptr, committed));
      }
      return Fail(cleanupFailure(err, result));
    }
    if (full) {
      return accountResult(
          app, "uninstall.remove",
          fullResult("removed", &result, final_status ? &*final_status : nullptr, "none"),
          "Removed Quinda from this Mac and the selected local data for this user. "
          "Other users' private data, projects, Bitbucket access and AI-client "
          "registrations remain.",
          model::Context{}, {});
    }
    return accountResult(app, "uninstall.cleanup", json::Encode(result), cleanedUpText(result),
                         model::Context{}, {});
  }

  std::string cleanedUpText(const CleanupResult& result) const {
    std::string sentence =
        "Removed the selected local data and Quinda credentials for this user. The shared "
        "program is still installed.\n";
    // With the keychains set aside the sentence is replaced, not extended, because the first
    // version claims that credentials were removed.
    if (uninstall::keychainsSetAside(plan->Preview)) {
      sentence =
          "Removed the selected local data for this user. The shared program is still "
          "installed.\n" +
          std::string(uninstall::PlatformKeychainGuidance().setAside) + " " +
          std::string(uninstall::PlatformKeychainGuidance().removeLater) + "\n";
    }
    sentence +=
        "Bitbucket access, browser login, other users, projects, downloads, environment "
        "credentials and AI-client registrations were not removed.";
    if (!result.removed_link.empty()) {
      sentence += "\nRemoved the link " + result.removed_link +
                  " too, which led to the configuration folder; the next command makes a folder "
                  "there.";
    }
    return sentence;
  }
};

}  // namespace

Status cleanupSelected(App& app, const Context& ctx, const std::vector<std::string>& files,
                       bool yes, bool full, const uninstallDependencies& deps) {
  // The run lives on this stack frame, so every return releases what was taken, after the result
  // has been written or the error built.
  confirmedUninstall run(app, ctx, full, deps);
  if (Status s = run.openService(); !s) return s;
  if (Status s = run.preparePlan(files); !s) return s;
  // The helper's request is prepared before the question, so an installation that cannot be
  // verified fails without asking the user first.
  if (Status s = run.prepareHelper(); !s) return s;
  if (!yes) {
    if (Status s = run.confirm(); !s) return s;
  }
  // Locks and the helper's session are taken only after the confirmation, so nothing is held while
  // the prompt waits. The installation comes before the user's data, and held releases them in
  // reverse.
  if (Status s = run.holdInstallation(); !s) return s;
  if (Status s = run.holdUserData(); !s) return s;
  return run.cleanUp();
}

}  // namespace quinda::app
