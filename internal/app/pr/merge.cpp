// `pr merge`. A merge goes out only for the exact version the caller
// reviewed, once its readiness gate is open and a last read still shows that
// version (guardedMerge); after the answer it is observed (with --wait until
// it is done, failed or the wait ends) and a merge that did not end as merged
// prints its result before failing. A merge request is never sent twice.
#include <fmt/format.h>

#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/merge_readiness.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/base/ascii.hpp"
#include "internal/cli/duration.hpp"
#include "internal/clierr/error.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

constexpr std::chrono::seconds kMergePollInterval{2};

struct mergeOptions {
  std::string sourceHead;
  std::string destinationHead;
  std::string repoUUID;
  std::string strategy;
  std::string message;
  bool closeSourceBranch = false;
  bool yes = false;
  bool wait = false;
  cli::Duration timeout = std::chrono::minutes(2);
};

bool stateIs(const prx::PullRequest& pr, std::string_view state) {
  return ascii::EqualFold(pr.state, state);
}
bool terminalState(const prx::PullRequest& pr) {
  return stateIs(pr, "MERGED") || stateIs(pr, "DECLINED") || stateIs(pr, "SUPERSEDED");
}

const char* phraseOf(const std::string& state) {
  if (state == "merged") return "Merged";
  if (state == "queued") return "Merge queued for";
  if (state == "failed") return "Merge failed for";
  return "Merge requested for";
}

Error withReconciliation(clierr::Record rec, const std::string& readCommand) {
  rec->Outcome = std::string(clierr::OutcomeConfirmed);
  rec->Reconciliation = {readCommand};
  return clierr::ToError(rec);
}

// One run of `pr merge`, in its five steps: validate the arguments, the
// preflight (session, expectations, readiness, a person's confirmation), the
// guarded merge, the observation of its answer, and the report.
struct mergeRun {
  App& app;
  const prDependencies& deps;
  const mergeOptions& o;
  const Context& ctx;
  cli::Command& cmd;
  bool guided = false;

  Status run(const std::vector<std::string>& args);

 private:
  // What the preflight checked: the merge is sent for this and nothing else.
  struct checkedMerge {
    Session session;
    std::string number;
    json::Value readiness;
    std::string sourceHead;
    std::string destinationHead;
    std::string readCommand;
  };
  // What was seen of the merge after Bitbucket accepted it.
  struct observedMerge {
    std::string state;
    prx::PullRequest current;
    Error remembered;  // what ended the observation early, if anything
  };

  Result<std::string> validate(const std::vector<std::string>& args);
  Result<checkedMerge> preflight(std::string id);
  Status expectVersion(const std::string& number, const prx::PullRequest& checked,
                       std::string& sourceHead, std::string& destinationHead) const;
  Error notReady(const Session& session, const prx::PullRequest& checked,
                 const json::Value& readiness, const std::string& readCommand) const;
  Status confirmMerge(const Session& session, const std::string& number,
                      const prx::PullRequest& checked, const json::Value& readiness,
                      const std::string& repoUUID) const;
  Result<mergeSubmission> merge(const checkedMerge& checked);
  observedMerge observe(const checkedMerge& checked, const mergeSubmission& answer);
  Status report(const checkedMerge& checked, const observedMerge& seen);
};

Status mergeRun::run(const std::vector<std::string>& args) {
  auto id = validate(args);
  if (!id) return Fail(id.error());
  auto checked = preflight(std::move(*id));
  if (!checked) return Fail(checked.error());
  auto answer = merge(*checked);
  if (!answer) return Fail(answer.error());
  // The merge was accepted: from here on nothing is sent again, and every way
  // out writes the result first.
  return report(*checked, observe(*checked, *answer));
}

// The flags alone, before any session: the pull request's number (empty when
// a person picks it).
Result<std::string> mergeRun::validate(const std::vector<std::string>& args) {
  guided = !o.yes && guidedSetup(app);
  auto id = workflowID(args, guided);
  if (!id) return Fail(id.error());
  if (Status s = workflowExpectations(
          cmd, {"expected-source-head", "expected-destination-head", "expected-repo-uuid"});
      !s) {
    return Fail(s.error());
  }
  if (o.timeout <= cli::Duration::zero()) {
    return clierr::Fail(clierr::Field("timeout", "must be positive"));
  }
  if (!guided) {
    if (o.sourceHead.empty() || o.destinationHead.empty() || o.repoUUID.empty()) {
      return clierr::Fail(
          clierr::New("merge_preconditions_required",
                      currentValuesError("merge requires --expected-source-head, "
                                         "--expected-destination-head, and --expected-repo-uuid.",
                                         {*id, app.Repo, app.Profile}),
                      6));
    }
    if (!o.yes) {
      return clierr::Fail(clierr::New("confirmation_required",
                                      "Merge requires --yes outside a human terminal.", 9));
    }
  }
  if (!deps.wait || !deps.now) return Fail(missingDependency("the merge observation clock"));
  return id;
}

// The session, the repository and the pull request as the caller expects
// them, its merge readiness, and in a human terminal the confirmation.
Result<mergeRun::checkedMerge> mergeRun::preflight(std::string id) {
  auto session = authoringSession(app, deps.openSession)(ctx);
  if (!session) return Fail(session.error());
  if (Status s = app.authorize(session->Profile, "operational"); !s) return Fail(s.error());
  const std::string repoUUID = o.repoUUID.empty() ? session->Context.repository_uuid : o.repoUUID;
  if (repoUUID != session->Context.repository_uuid) {
    return clierr::Fail(clierr::New("repository_uuid_mismatch",
                                    "fresh repository UUID does not match --expected-repo-uuid",
                                    6));
  }
  std::string number = std::move(id);
  if (number.empty()) {
    auto chosen = pickWorkflowPR(app, ctx, *session, "merge");
    if (!chosen) return Fail(chosen.error());
    number = *chosen;
  }
  auto preflight = mergePreflight(ctx, *session, number);
  if (!preflight) return Fail(preflight.error());
  if (Error done = ctx.Err()) return Fail(done);
  const prx::PullRequest& checked = preflight->pullRequest;
  std::string sourceHead = o.sourceHead, destinationHead = o.destinationHead;
  if (Status s = expectVersion(number, checked, sourceHead, destinationHead); !s) {
    return Fail(s.error());
  }
  std::string readCommand = workflowPRReadCommand(session->Context, {"view", number});
  const json::Value& readiness = preflight->readiness;
  const json::Value* ready = readiness.Find("ready");
  if (ready == nullptr || !ready->IsBool() || !ready->AsBool()) {
    return Fail(notReady(*session, checked, readiness, readCommand));
  }
  if (guided) {
    if (Status s = confirmMerge(*session, number, checked, readiness, repoUUID); !s) {
      return Fail(s.error());
    }
  }
  return checkedMerge{
      std::move(*session),   std::move(number),          std::move(preflight->readiness),
      std::move(sourceHead), std::move(destinationHead), std::move(readCommand)};
}

// The version the caller expects, or in a human terminal the one read now;
// the pull request must show it, and be open.
Status mergeRun::expectVersion(const std::string& number, const prx::PullRequest& checked,
                               std::string& sourceHead, std::string& destinationHead) const {
  if (guided) {
    if (Status s = validateWorkflowSnapshot(number, checked); !s) return s;
    if (sourceHead.empty()) sourceHead = checked.source.commit.hash;
    if (destinationHead.empty()) destinationHead = checked.destination.commit.hash;
  }
  if (checked.source.commit.hash != sourceHead ||
      checked.destination.commit.hash != destinationHead) {
    return clierr::Fail(
        clierr::New("stale_pull_request", "pull request heads do not match merge expectations", 6));
  }
  if (checked.state != "OPEN") {
    return clierr::Fail(clierr::New("pull_request_not_open", "pull request is not open", 6));
  }
  return {};
}

// The refusal of a merge the readiness gate keeps closed: a person reads the
// checks that failed, a script finds them in the record.
Error mergeRun::notReady(const Session& session, const prx::PullRequest& checked,
                         const json::Value& readiness, const std::string& readCommand) const {
  auto rec = clierr::New("merge_not_ready",
                         "Merge is blocked by incomplete checks, conflicts, unresolved tasks or "
                         "unsuccessful builds. Check the current PR before trying again.",
                         6);
  if (app.writer().HumanResults()) {
    if (Status s = writeAll(*app.Err, workflowPreview("Cannot merge", session.Context, checked) +
                                          mergeChecksText(readiness) + "Check: " +
                                          security::SanitizeTerminal(readCommand) + "\n");
        !s) {
      return s.error();
    }
  } else {
    rec->Upstream = json::Value::MakeObject({{"preflight", readiness}});
  }
  return clierr::ToError(rec);
}

// The person's yes to the merge and its settings, then the repository
// verified again: the answer may have taken a while.
Status mergeRun::confirmMerge(const Session& session, const std::string& number,
                              const prx::PullRequest& checked, const json::Value& readiness,
                              const std::string& repoUUID) const {
  const std::string settings = fmt::format(
      "Strategy: {}\nClose source branch: {}\nCustom merge message: {}\n"
      "Bitbucket cannot make the commit check and merge one atomic action.\n",
      authoringLabel(o.strategy.empty() ? "Bitbucket default" : o.strategy),
      o.closeSourceBranch ? "true" : "false", o.message.empty() ? "false" : "true");
  if (Status s = confirmWorkflow(app, ctx, "merge PR " + number,
                                 workflowPreview("Merge", session.Context, checked) +
                                     mergeChecksText(readiness) + settings);
      !s) {
    return s;
  }
  if (auto v = session.Client->VerifyRepository(ctx, session.Context.repository, repoUUID); !v) {
    return Fail(v.error());
  }
  return {};
}

// The merge request, sent once and only while the last read still shows the
// checked, open version. A failure of the merge itself keeps what the
// workflow frame tells of its outcome; the guard's own refusals and reads
// carry no outcome, and pass it unchanged.
Result<mergeSubmission> mergeRun::merge(const checkedMerge& checked) {
  json::Value body =
      json::Value::MakeObject({{"close_source_branch", json::Value::Bool(o.closeSourceBranch)}});
  if (!o.strategy.empty()) body.Set("merge_strategy", json::Value::String(o.strategy));
  if (!o.message.empty()) body.Set("message", json::Value::String(o.message));
  mergeGuard guard;
  guard.sourceHead = checked.sourceHead;
  guard.destinationHead = checked.destinationHead;
  guard.requireOpen = true;
  guard.endedBeforeSend = true;
  auto answer = guardedMerge(ctx, checked.session, checked.number, guard, body);
  if (!answer) {
    return Fail(workflowRecovery(checked.session.Context, checked.number, answer.error()));
  }
  return answer;
}

// With --wait, the pull request is read every poll interval until it is
// merged, failed or the timeout passes; then once more unless the wait was
// ended or a terminal state was seen already.
mergeRun::observedMerge mergeRun::observe(const checkedMerge& checked,
                                          const mergeSubmission& answer) {
  observedMerge seen;
  seen.state = answer.response.Status == 202           ? "queued"
               : stateIs(answer.pullRequest, "MERGED") ? "merged"
                                                       : "pending";
  seen.current = answer.pullRequest;
  const auto deadline = Context::DeadlineAfter(deps.now(), o.timeout);
  if (o.wait) {
    while (seen.state != "merged" && deps.now() < deadline) {
      if (Status s = deps.wait(ctx, kMergePollInterval); !s) {
        seen.remembered = s.error();
        break;
      }
      auto read = workflowPR(ctx, checked.session, checked.number);
      if (!read) {
        seen.remembered = read.error();
        break;
      }
      seen.current = std::move(*read);
      if (stateIs(seen.current, "MERGED")) {
        seen.state = "merged";
        break;
      }
      if (stateIs(seen.current, "DECLINED") || stateIs(seen.current, "SUPERSEDED")) {
        seen.state = "failed";
        break;
      }
    }
  }
  if (!seen.remembered) {
    if (Error done = ctx.Err()) {
      seen.remembered = done;
    } else if (auto last = workflowPR(ctx, checked.session, checked.number); !last) {
      seen.remembered = last.error();
    } else if (!((seen.state == "merged" || seen.state == "failed") && !terminalState(*last))) {
      seen.current = std::move(*last);
    }
  }
  if (stateIs(seen.current, "MERGED")) {
    seen.state = "merged";
  } else if (stateIs(seen.current, "DECLINED") || stateIs(seen.current, "SUPERSEDED")) {
    seen.state = "failed";
  }
  return seen;
}

// The result, written whatever the state; then the failure of a merge that
// did not end as merged.
Status mergeRun::report(const checkedMerge& checked, const observedMerge& seen) {
  const prx::PullRequest& current = seen.current;
  const std::string& state = seen.state;
  const bool race =
      (!current.source.commit.hash.empty() && current.source.commit.hash != checked.sourceHead) ||
      (!current.destination.commit.hash.empty() &&
       current.destination.commit.hash != checked.destinationHead);

  std::string text = fmt::format("{} PR #{}.\n", phraseOf(state), checked.number) +
                     mergeChecksText(checked.readiness) +
                     "Commit checks and merge are not atomic in Bitbucket.\n";
  if (race) text += "Warning: observed commit hashes differ from the checked snapshot.\n";
  if (state != "merged" && state != "failed") {
    text += "Completion is not confirmed. Do not submit the merge again to check it.\n";
  }
  text += "Check: " + checked.readCommand;
  json::Value data = json::Value::MakeObject({
      {"atomic_head_guard", json::Value::Bool(false)},
      {"head_race_detected", json::Value::Bool(race)},
      {"preflight", checked.readiness},
      {"pull_request", pullRequestJSON(current)},
      {"state", json::Value::String(state)},
  });
  if (Status s = workflowResult(app, "pr.merge", checked.session.Context, std::move(data), text);
      !s) {
    return s;
  }
  if (seen.remembered && ctx.Done()) {
    return Fail(withReconciliation(
        clierr::New("merge_observation_interrupted",
                    "Merge was accepted, but waiting was interrupted. Check the PR before "
                    "submitting anything again.",
                    clierr::Exit(ctx.Err())),
        checked.readCommand));
  }
  if (state == "merged") return {};
  if (state == "failed") {
    return clierr::Fail(clierr::New("merge_failed", "merge reached a failed terminal state", 1));
  }
  return Fail(withReconciliation(
      clierr::New("merge_pending",
                  "Merge was accepted but completion is not confirmed. Check the PR before "
                  "submitting anything again.",
                  8),
      checked.readCommand));
}

}  // namespace

std::unique_ptr<cli::Command> prMergeCommand(App& app, prDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("merge");
  cmd->SetPattern("[pr-id]")
      .SetShort("Merge a pull request after checking its current commits and repository.")
      .SetLong(
          "In a human terminal, choose a PR, see its current checks and confirm the merge.\n"
          "Quinda looks up missing hashes and the repository UUID; supplied values are checked.\n"
          "Scripts, JSON output and --yes require explicit inputs and never prompt.\n"
          "\n"
          "--yes confirms the action; it does not skip the current-commit checks.\n"
          "A queued merge is not yet a completed merge. Use --wait to observe completion.\n" +
          currentValuesHelp())
      .SetExample(
          "  quinda pr merge --repo workspace/repository --wait\n"
          "  # Scripts use the current hashes and UUID from pr view --output json.\n"
          "  quinda pr merge 42 --repo workspace/repository --expected-source-head "
          "'SOURCE_HASH' --expected-destination-head 'DESTINATION_HASH' --expected-repo-uuid "
          "'REPOSITORY_UUID' --yes --wait")
      .SetArgs(prIDArgs(cli::MaximumNArgs(1)));
  auto o = std::make_shared<mergeOptions>();
  auto& f = cmd->Flags();
  f.String("expected-source-head", '\0', "", "expected source hash (required outside guidance)",
           &o->sourceHead);
  f.String("expected-destination-head", '\0', "",
           "expected destination hash (required outside guidance)", &o->destinationHead);
  f.String("expected-repo-uuid", '\0', "", "immutable repository UUID (required outside guidance)",
           &o->repoUUID);
  // Bitbucket's strategies; the value is sent as given, so others still pass.
  static constexpr std::string_view kStrategies[] = {"merge_commit",        "squash",
                                                     "fast_forward",        "squash_fast_forward",
                                                     "rebase_fast_forward", "rebase_merge"};
  f.String("strategy", '\0', "", "merge strategy", &o->strategy)
      .SetCompletion(wordCompletion(kStrategies));
  f.String("message", '\0', "", "merge commit message", &o->message);
  f.Bool("close-source-branch", '\0', false, "close source branch", &o->closeSourceBranch);
  f.Bool("yes", '\0', false, "confirm merge", &o->yes);
  f.Bool("wait", '\0', false, "wait for observed MERGED state", &o->wait);
  f.DurationFlag("timeout", '\0', std::chrono::minutes(2), "wait timeout", &o->timeout);
  cmd->SetRun([&app, deps = std::move(deps), o](cli::Command& c,
                                                const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    return mergeRun{app, deps, *o, ctx, c}.run(args);
  });
  return cmd;
}

}  // namespace quinda::app
