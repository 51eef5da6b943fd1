#include "internal/app/auth/login_commit.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "internal/app/shell/prompts.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/store.hpp"

namespace quinda::app {
namespace {

constexpr const char* kDoctor = "quinda auth doctor";

v2LoginCommit failed(Error e) {
  v2LoginCommit out;
  out.error = std::move(e);
  return out;
}

Error outcomeUnknown(std::string message, Error cause) {
  clierr::Record r =
      clierr::Wrap("mutation_outcome_unknown", std::move(message), 10, std::move(cause));
  r->Outcome = std::string(clierr::OutcomeUnknown);
  r->Reconciliation = {kDoctor};
  return clierr::ToError(r);
}

// The staged credential is rolled back, so nothing of the commit stayed.
Error savedLoginsChanged(Error cause) {
  clierr::Record r = clierr::Wrap("config_changed",
                                  "Another quinda process changed the saved logins while this "
                                  "command ran; nothing was saved. Run the command again.",
                                  6, std::move(cause));
  r->Outcome = std::string(clierr::OutcomeNotSent);
  r->Retryable = true;
  return clierr::ToError(r);
}

Error partialMutation() {
  clierr::Record r = clierr::New("partial_mutation",
                                 "credential login completed but local transition cleanup is "
                                 "incomplete",
                                 11);
  r->Outcome = std::string(clierr::OutcomePartial);
  r->Reconciliation = {kDoctor};
  return clierr::ToError(r);
}

std::optional<config::ProfileV2> profileIn(const config::ConfigV2& doc, const std::string& name) {
  if (!doc.Profiles) return std::nullopt;
  auto it = doc.Profiles->find(name);
  if (it == doc.Profiles->end()) return std::nullopt;
  return config::cloneProfileV2(it->second);
}

// Whether the saved login is the one the caller saw: present in both or in
// neither, and then equal as the setting asks.
bool unchanged(const std::optional<config::ProfileV2>& seen,
               const std::optional<config::ProfileV2>& stored, bool security_only) {
  if (seen.has_value() != stored.has_value()) return false;
  if (!seen) return true;
  return security_only ? auth::SameProfileSecurity(*seen, *stored) : *seen == *stored;
}

// base with the login's entry replaced; the rest of the document is copied
// so that base itself stays as it was read.
config::ConfigV2 withProfile(const config::ConfigV2& base, const std::string& name,
                             const config::ProfileV2& entry) {
  config::ConfigV2 next = base;
  if (!next.Profiles) next.Profiles.emplace();
  for (auto& [key, p] : *next.Profiles) p = config::cloneProfileV2(p);
  (*next.Profiles)[name] = config::cloneProfileV2(entry);
  return next;
}

bool complete(const v2LoginDependencies& d) {
  return d.ensure && d.load && d.prepare && d.rollback && d.verify && d.activate && d.complete &&
         d.swap;
}

// The document the commit starts from, read again under the login's lock:
// still version 2, and the login in it as the caller saw it.
Result<config::ConfigV2> readLoginCommitBase(const Context& ctx,
                                             const config::RuntimeConfig& baseline,
                                             const std::string& name,
                                             const v2LoginDependencies& deps) {
  if (Status s = deps.ensure(ctx); !s) return Fail(s.error());
  auto stored = deps.load();
  if (!stored) return Fail(stored.error());
  if (stored->SchemaVersion != config::kSchemaV2) {
    return Fail(Error::Msg("config changed away from v2 before credential transition"));
  }
  auto seen_doc = baseline.SnapshotV2();
  auto stored_doc = stored->SnapshotV2();
  if (!seen_doc || !stored_doc) {
    std::vector<Error> errs;
    if (!seen_doc) errs.push_back(seen_doc.error());
    if (!stored_doc) errs.push_back(stored_doc.error());
    return Fail(quinda::Error::Join(std::move(errs)));
  }
  if (!unchanged(profileIn(*seen_doc, name), profileIn(*stored_doc, name), deps.securityOnly)) {
    return Fail(auth::ProfileChangedError());
  }
  return std::move(*stored_doc);
}

// Rolls back what an earlier sign-in of the name left staged, then reads the
// document again into base. Also for a name the document does not hold: a
// first sign-in stopped before its first document write left its staged
// credential and journal under the name, and only this rolls them back.
Status prepareFreshLoginBase(const Context& ctx, const std::string& name,
                             const v2LoginDependencies& deps, config::ConfigV2& base) {
  const std::optional<config::ProfileV2> current = profileIn(base, name);
  auth::FreshLoginPreparation prep = deps.prepareFresh(ctx, name, current);
  if (prep.error) return Fail(prep.error);
  auto again = deps.load();
  if (!again) return Fail(again.error());
  auto again_doc = again->SnapshotV2();
  if (!again_doc) return Fail(again_doc.error());
  // The preparation may itself have removed the record of a new login it
  // rolled back; then the sign-in goes on as the first one of the name.
  auto now = profileIn(*again_doc, name);
  const bool still = prep.profile ? now && *now == *prep.profile : !now;
  if (!still) return Fail(auth::ProfileChangedError());
  base = std::move(*again_doc);
  return {};
}

// Writes the document with the login pending. On failure the staged
// credential is rolled back, unless the write may have landed.
Status publishPendingLogin(const Context& ctx, const std::string& name,
                           const v2LoginDependencies& deps, const config::ConfigV2& base,
                           const config::ConfigV2& pending,
                           const auth::CredentialTransition& transition) {
  // A person at the terminal asked for this login as the default; a script's
  // sign-in only fills a default that is missing, which it no longer is when
  // another process chose one since base was read.
  const config::DefaultChange claim = deps.interactive && !deps.preserveActive
                                          ? config::DefaultChange::kClaim
                                          : config::DefaultChange::kYield;
  Status s = deps.swap(ctx, base, pending, claim);
  if (s) return {};
  // A replacement that reached the disk but whose durability is unknown
  // left the document pending: rolling the staged credential back now would
  // leave that document naming a generation that no longer exists. Keep the
  // journal for the recovery, and say the outcome is unknown.
  if (config::IsDurabilityUnknown(s.error())) {
    return Fail(outcomeUnknown(
        "config update could not be confirmed; the staged credential is kept for recovery",
        s.error()));
  }
  if (Status r = deps.rollback(name, transition); !r) {
    return Fail(outcomeUnknown("config update failed and staged credential rollback could not be "
                               "confirmed",
                               quinda::Error::Join({s.error(), r.error()})));
  }
  if (s.error().Is(config::ErrConfigV2Changed())) return Fail(savedLoginsChanged(s.error()));
  return s;
}

// Journals the staged credential as verified; on failure the document goes
// back to base and the staged credential is rolled back.
Status verifyPendingLogin(const Context& ctx, const std::string& name,
                          const v2LoginDependencies& deps, const config::ConfigV2& base,
                          const config::ConfigV2& pending,
                          const auth::CredentialTransition& transition) {
  Status v = deps.verify(name, transition);
  if (v) return {};
  if (Status back = deps.swap(ctx, pending, base, config::DefaultChange::kYield); !back) {
    return Fail(outcomeUnknown(
        "credential verification journal failed after config entered a pending state",
        v.error()));
  }
  (void)deps.rollback(name, transition);
  return v;
}

}  // namespace

v2LoginDependencies productionV2LoginDependencies() {
  v2LoginDependencies d;
  d.ensure = [](const Context& ctx) { return config::EnsureV2Initialized(ctx); };
  d.load = [] { return config::LoadRuntime(); };
  d.prepare = [](const std::string& name, const std::optional<config::ProfileV2>& previous,
                 const config::ProfileV2& next, const auth::Credential& credential) {
    return auth::PrepareCredentialTransition(name, previous, next, credential);
  };
  d.rollback = [](const std::string& name, const auth::CredentialTransition& t) {
    return auth::RollbackCredentialTransition(name, t);
  };
  d.verify = [](const std::string& name, const auth::CredentialTransition& t) {
    return auth::MarkCredentialTransitionVerified(name, t);
  };
  d.activate = [](const std::string& name, const auth::CredentialTransition& t) {
    return auth::ActivateCredentialTransition(name, t);
  };
  d.complete = [](const std::string& name, const auth::CredentialTransition& t) {
    return auth::CompleteCredentialTransition(name, t);
  };
  // Another process may write other logins meanwhile (a sign-in, a refresh,
  // a new default): only the entries this commit writes must be as it read them.
  d.swap = [](const Context& ctx, const config::ConfigV2& expected, const config::ConfigV2& next,
              config::DefaultChange default_change) {
    return config::CompareAndSwapV2Changes(ctx, expected, next, default_change);
  };
  return d;
}

v2LoginCommit commitV2LoginWithDependencies(const Context& ctx,
                                            const config::RuntimeConfig& baseline,
                                            const std::string& name,
                                            const config::ProfileV2& profile,
                                            const auth::Credential& credential,
                                            const v2LoginDependencies& deps) {
  if (!complete(deps)) return failed(Error::Msg("v2 login dependencies are incomplete"));

  auto tx = auth::AcquireProfileTransactionAt(ctx, deps.lockRoot, name,
                                              deps.sleeper ? *deps.sleeper : RealSleeper());
  if (!tx) return failed(tx.error());
  // The lock is released when tx goes, on every way out.

  auto base = readLoginCommitBase(ctx, baseline, name, deps);
  if (!base) return failed(base.error());
  if (deps.securityOnly && deps.prepareFresh) {
    if (Status s = prepareFreshLoginBase(ctx, name, deps, *base); !s) return failed(s.error());
  }

  const std::optional<config::ProfileV2> previous = profileIn(*base, name);
  auto transition = deps.prepare(name, previous, profile, credential);
  if (!transition) return failed(transition.error());

  config::ConfigV2 pending = withProfile(*base, name, transition->PendingProfile);
  if (!deps.preserveActive && (pending.ActiveProfile.empty() || deps.interactive)) {
    pending.ActiveProfile = name;
  }
  if (Status s = publishPendingLogin(ctx, name, deps, *base, pending, *transition); !s) {
    return failed(s.error());
  }
  if (Status v = verifyPendingLogin(ctx, name, deps, *base, pending, *transition); !v) {
    return failed(v.error());
  }
  if (Status a = deps.activate(name, *transition); !a) return failed(a.error());

  config::ConfigV2 final_doc = withProfile(pending, name, transition->FinalProfile);
  if (Status s = deps.swap(ctx, pending, final_doc, config::DefaultChange::kYield); !s) {
    return failed(outcomeUnknown(
        "credential activated but config-v2 activation could not be confirmed", s.error()));
  }

  v2LoginCommit out;
  out.profile = config::cloneProfileV2(transition->FinalProfile);
  if (Status c = deps.complete(name, *transition); !c) out.error = partialMutation();
  return out;
}

v2LoginDependencies loginCommitDependencies(const App& app) {
  v2LoginDependencies d = productionV2LoginDependencies();
  d.securityOnly = true;
  d.prepareFresh = freshLoginPreparationStep();
  if (app.preserveLoginDefault) {
    d.interactive = false;
    d.preserveActive = true;
  } else {
    d.interactive = app.In != nullptr && isTerminalReader(*app.In);
    d.preserveActive = false;
  }
  return d;
}

v2LoginDependencies bindCommitDependencies() {
  v2LoginDependencies d = productionV2LoginDependencies();
  d.securityOnly = false;
  d.interactive = false;
  d.preserveActive = true;
  return d;
}

v2LoginCommit commitV2Login(App& app, const Context& ctx, const config::RuntimeConfig& baseline,
                            const std::string& name, const config::ProfileV2& profile,
                            const auth::Credential& credential) {
  return commitV2LoginWithDependencies(ctx, baseline, name, profile, credential,
                                       loginCommitDependencies(app));
}

bindCommitFunc productionBindCommit(App& /*app*/) {
  return [](const Context& ctx, const config::RuntimeConfig& rc, const std::string& name,
            const config::ProfileV2& next, const auth::Credential& credential) -> Status {
    v2LoginCommit c =
        commitV2LoginWithDependencies(ctx, rc, name, next, credential, bindCommitDependencies());
    if (c.error) return Fail(c.error);
    return {};
  };
}

}  // namespace quinda::app
