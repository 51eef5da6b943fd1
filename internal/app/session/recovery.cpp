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

sessionRecovery recoverSessionProfile(const Context& ctx, std::string_view name,
                                      const config::ProfileV2& profile,
                                      const sessionAuthDependencies& deps, bool recover) {
  sessionRecovery out{config::cloneProfileV2(profile), {}};
  config::ProfileV2& current = out.profile;
  const bool idle_state = current.State.empty() || current.State == "active";
  if (!recover && current.PendingCredentialGeneration == 0 && !idle_state) return out;

  auth::Vault& vault = *deps.vault;
  sessionCleanupStore store = makeSessionCleanupStore(ctx, deps, std::string(name));

  // An interrupted cleanup comes first: everything after reads the keychain
  // the cleanup is still deleting from.
  if (recover) {
    auth::CleanupResume resumed =
        auth::ResumeCredentialCleanupWithVault(ctx, vault, name, store.load, store.swap, current);
    if (resumed.error) {
      out.error = resumed.error;
      return out;
    }
    current = std::move(resumed.profile);
  } else {
    auto cleanup = auth::readCleanup(vault, name);
    if (!cleanup) {
      out.error = cleanup.error();
      return out;
    }
    if (cleanup->exists) {
      auto r = clierr::New("credential_recovery_required",
                           "Saved login cleanup is pending. Run the recovery command, then retry "
                           "the original operation.",
                           3);
      r->Reconciliation.push_back(doctorCommand(name));
      out.error = clierr::ToError(std::move(r));
      return out;
    }
  }

  if (current.PendingCredentialGeneration != 0) {
    auto journal = auth::HasCredentialTransitionWithVault(vault, name);
    if (!journal) {
      out.error =
          recoveryFailed("could not inspect the credential transition journal", journal.error());
      return out;
    }
    if (*journal) {
      if (!deps.resume) {
        out.error = missingDependency("the credential transition resumption");
        return out;
      }
      auto decided = deps.resume(ctx, vault, name, current, recover);
      if (!decided) {
        out.error = decided.error();
        return out;
      }
      if (!recover) {
        out.error = recoverableBeforeDiagnostics(decided->Action);
        return out;
      }
      auto published = deps.swap(ctx, name, current, decided->Destination);
      if (!published) {
        out.error =
            recoveryFailed("could not persist the recovered credential profile", published.error());
        return out;
      }
      if (!decided->Destination) {
        out.error = clierr::ToError(clierr::New("credential_transition_rolled_back",
                                                "an unverified new-profile credential transition "
                                                "was rolled back; run the command again",
                                                3));
        return out;
      }
      current = config::cloneProfileV2(*decided->Destination);
      if (decided->Action != auth::kTransitionRollbackUnverified) {
        auto done = auth::CompleteCredentialTransitionWithVault(vault, name, decided->Transition);
        if (!done) {
          out.error = done.error();
          return out;
        }
      }
    } else {
      auto metadata = auth::InspectActiveCredentialMetadataWithVault(vault, name);
      if (!metadata) {
        out.error =
            recoveryFailed("could not inspect the pending credential transition", metadata.error());
        return out;
      }
      auto decided = auth::RecoverProfileTransition(current, *metadata);
      if (!decided) {
        out.error =
            recoveryFailed("pending credential transition has no safe recovery", decided.error());
        return out;
      }
      if (!recover) {
        out.error = recoverableBeforeDiagnostics(decided->Action);
        return out;
      }
      std::optional<config::ProfileV2> next = config::cloneProfileV2(decided->Profile);
      auto published = deps.swap(ctx, name, current, next);
      if (!published) {
        out.error =
            recoveryFailed("could not persist the recovered credential profile", published.error());
        return out;
      }
      current = std::move(*next);
    }
  }

  // Still pending: the credential read reports it.
  if (current.PendingCredentialGeneration != 0) return out;

  if (recover) {
    auto finished = auth::FinishPublishedTransitionWithVault(vault, name, current);
    if (!finished) out.error = finished.error();
    return out;
  }
  auto journal = auth::HasCredentialTransitionWithVault(vault, name);
  if (!journal) {
    out.error = journal.error();
    return out;
  }
  if (*journal) {
    out.error = recoveryRequired(
        "Saved login cleanup is pending; run quinda auth doctor --refresh --profile " +
        std::string(name));
  }
  return out;
}

}  // namespace quinda::app
