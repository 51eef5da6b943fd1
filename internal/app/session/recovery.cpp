// Recovery of unfinished credential changes when a session starts: a cleanup
// journal, a journaled transition, or a pending generation without a journal.
// The decisions themselves belong to the credential store; this decides which
// to run and in which order, what to publish, and what to report when the
// caller only inspects.
#include <utility>

#include "internal/app/session/session.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/fresh_login.hpp"
#include "internal/auth/legacy_inspection.hpp"
#include "internal/auth/refresh_resume.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {

namespace {

std::string doctorCommand(std::string_view name) {
  return "quinda auth doctor --refresh --profile " + std::string(name);
}

Error recoveryRequired(std::string message) {
  return clierr::ToError(clierr::New("credential_recovery_required", std::move(message), 3));
}

// A transition the caller asked not to repair: it names how it would be.
Error recoverableBeforeDiagnostics(std::string_view action) {
  return recoveryRequired("pending credential transition is recoverable as " + std::string(action) +
                          "; run a normal Quinda command to recover it before diagnostics");
}

Error recoveryFailed(std::string message, Error cause) {
  return clierr::ToError(
      clierr::Wrap("credential_recovery_failed", std::move(message), 3, std::move(cause)));
}

}  // namespace

sessionCleanupStore makeSessionCleanupStore(const Context& ctx, const sessionAuthDependencies& deps,
                                            std::string name) {
  sessionCleanupStore store;
  store.load = [load = deps.load, name]() -> Result<config::ProfileV2> {
    if (!load) return Fail("configuration loader is not available");
    auto rc = load();
    if (!rc) return Fail(rc.error());
    auto p = rc->V2Profile(name);
    if (!p) return Fail(auth::ProfileChangedError());
    return std::move(*p);
  };
  store.swap = [swap = deps.swap, ctx, name](
                   const config::ProfileV2& expected,
                   const std::optional<config::ProfileV2>& next) -> Status {
    if (!swap) return Fail("configuration compare-and-swap is not available");
    return swap(ctx, name, expected, next);
  };
  return store;
}

namespace {

// One recovery of a saved login's unfinished credential changes: each step
// moves current forward or gives the error that ends the recovery.
struct sessionRecoveryRun {
  const Context& ctx;
  std::string_view name;
  const sessionAuthDependencies& deps;
  bool recover;
  auth::Vault& vault;
  config::ProfileV2& current;

  Error settleCleanup();
  Error resumeJournaledTransition();
  Error recoverUnjournaledTransition();
  Error settlePublishedTransition();

  Error run() {
    // An interrupted cleanup comes first: everything after reads the keychain
    // the cleanup is still deleting from.
    if (Error failed = settleCleanup()) return failed;
    if (current.PendingCredentialGeneration != 0) {
      auto journal = auth::HasCredentialTransitionWithVault(vault, name);
      if (!journal) {
        return recoveryFailed("could not inspect the credential transition journal",
                              journal.error());
      }
      Error failed = *journal ? resumeJournaledTransition() : recoverUnjournaledTransition();
      if (failed) return failed;
    }
    // Still pending: the credential read reports it.
    if (current.PendingCredentialGeneration != 0) return {};
    return settlePublishedTransition();
  }
};

// Resumes an interrupted cleanup, or, when only inspecting, reports one.
Error sessionRecoveryRun::settleCleanup() {
  if (recover) {
    sessionCleanupStore store = makeSessionCleanupStore(ctx, deps, std::string(name));
    auth::CleanupResume resumed =
        auth::ResumeCredentialCleanupWithVault(ctx, vault, name, store.load, store.swap, current);
    if (resumed.error) return resumed.error;
    current = std::move(resumed.profile);
    return {};
  }
  auto cleanup = auth::readCleanup(vault, name);
  if (!cleanup) return cleanup.error();
  if (!cleanup->exists) return {};
  auto r = clierr::New("credential_recovery_required",
                       "Saved login cleanup is pending. Run the recovery command, then retry "
                       "the original operation.",
                       3);
  r->Reconciliation.push_back(doctorCommand(name));
  return clierr::ToError(std::move(r));
}

// A journaled transition: the resumption decides, the decision is published,
// and the journal is completed unless an unverified login was rolled back.
Error sessionRecoveryRun::resumeJournaledTransition() {
  if (!deps.resume) return missingDependency("the credential transition resumption");
  auto decided = deps.resume(ctx, vault, name, current, recover);
  if (!decided) return decided.error();
  if (!recover) return recoverableBeforeDiagnostics(decided->Action);
  auto published = deps.swap(ctx, name, current, decided->Destination);
  if (!published) {
    return recoveryFailed("could not persist the recovered credential profile", published.error());
  }
  if (!decided->Destination) {
    return clierr::ToError(clierr::New("credential_transition_rolled_back",
                                       "an unverified new-profile credential transition "
                                       "was rolled back; run the command again",
                                       3));
  }
  current = config::cloneProfileV2(*decided->Destination);
  if (decided->Action == auth::kTransitionRollbackUnverified) return {};
  auto done = auth::CompleteCredentialTransitionWithVault(vault, name, decided->Transition);
  if (!done) return done.error();
  return {};
}

// A pending generation without a journal: the keychain's active metadata
// decides which side of the change the login is on.
Error sessionRecoveryRun::recoverUnjournaledTransition() {
  auto metadata = auth::InspectActiveCredentialMetadataWithVault(vault, name);
  if (!metadata) {
    return recoveryFailed("could not inspect the pending credential transition", metadata.error());
  }
  auto decided = auth::RecoverProfileTransition(current, *metadata);
  if (!decided) {
    return recoveryFailed("pending credential transition has no safe recovery", decided.error());
  }
  if (!recover) return recoverableBeforeDiagnostics(decided->Action);
  std::optional<config::ProfileV2> next = config::cloneProfileV2(decided->Profile);
  auto published = deps.swap(ctx, name, current, next);
  if (!published) {
    return recoveryFailed("could not persist the recovered credential profile", published.error());
  }
  current = std::move(*next);
  return {};
}

// Nothing pending in the profile: finishes a published transition's journal,
// or, when only inspecting, reports one that is left.
Error sessionRecoveryRun::settlePublishedTransition() {
  if (recover) {
    auto finished = auth::FinishPublishedTransitionWithVault(vault, name, current);
    if (!finished) return finished.error();
    return {};
  }
  auto journal = auth::HasCredentialTransitionWithVault(vault, name);
  if (!journal) return journal.error();
  if (!*journal) return {};
  return recoveryRequired(
      "Saved login cleanup is pending; run quinda auth doctor --refresh --profile " +
      std::string(name));
}

}  // namespace

sessionRecovery recoverSessionProfile(const Context& ctx, std::string_view name,
                                      const config::ProfileV2& profile,
                                      const sessionAuthDependencies& deps, bool recover) {
  sessionRecovery out{config::cloneProfileV2(profile), {}};
  const bool idle_state = out.profile.State.empty() || out.profile.State == "active";
  if (!recover && out.profile.PendingCredentialGeneration == 0 && !idle_state) return out;
  sessionRecoveryRun run{ctx, name, deps, recover, *deps.vault, out.profile};
  out.error = run.run();
  return out;
}

}  // namespace quinda::app
