// `pr review`: the review decisions (approve, unapprove, request-changes,
// withdraw) and `pr review submit`. A decision that endorses or rejects code
// is guarded by the source commit the reviewer saw: a script supplies it, a
// person confirms a preview of the current version and the pull request is
// read again just before the request. A submission is checked whole before
// its first request and reports exactly what was published.
#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/review_context.hpp"
#include "internal/app/pr/submission.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

// One review decision. method and segment form the request, head tells whether the decision needs
// the source commit the reviewer saw, and verb and past are the wordings before and after it is
// sent.
struct decisionRow {
  std::string name, method, segment;
  bool head;
  std::string verb, past, short_help;
};

// Approve and request-changes each have a counterpart that sends DELETE to the same segment. head
// is false for both counterparts, so they can run without a source hash.
const decisionRow kDecisions[] = {
    {"approve", "POST", "approve", true, "Approve", "Approved",
     "Approve the current version of a pull request."},
    {"unapprove", "DELETE", "approve", false, "Remove approval from", "Removed approval from",
     "Remove your approval from a pull request."},
    {"request-changes", "POST", "request-changes", true, "Request changes to",
     "Requested changes to", "Request changes to the current version of a pull request."},
    {"withdraw", "DELETE", "request-changes", false, "Withdraw request for changes from",
     "Withdrew request for changes from", "Withdraw your request for changes."},
};

// Returns a reference into the static table, so it stays valid while commands run and their
// closures can hold it. A name that is not in the table gets the approve row, so a new decision
// needs its row first.
const decisionRow& rowOf(const std::string& name) {
  for (const decisionRow& row : kDecisions) {
    if (row.name == name) return row;
  }
  return kDecisions[0];
}

struct decisionOptions {
  std::string expectedHead;
  bool yes = false;
};

// The preview the person agrees to, then the pull request read again: a
// version that changed while the question was open publishes nothing.
Status confirmDecisionPreview(App& app, const Context& ctx, const Session& session,
                              const std::string& number, const decisionRow& row,
                              const std::string& action, const prx::PullRequest& pr) {
  // Checked before the preview is built, so the person is not asked about a snapshot that fails
  // validation. The second read below goes through the same check.
  if (Status s = validateWorkflowSnapshot(number, pr); !s) return s;
  auto text = reviewPreview(ctx, session, number, row.verb, pr);
  if (!text) return Fail(text.error());
  if (Status s = confirmWorkflow(app, ctx, action + " PR " + number, *text); !s) return s;
  // The question can stay open for a long time, so the repository name and uuid held by the
  // session are verified after the answer and before the second read.
  if (auto v = session.Client->VerifyRepository(ctx, session.Context.repository,
                                                session.Context.repository_uuid);
      !v) {
    return Fail(v.error());
  }
  auto again = workflowPR(ctx, session, number);
  if (!again) return Fail(again.error());
  if (Status s = validateWorkflowSnapshot(number, *again); !s) return s;
  // Both ends count: a new destination commit changes what the source would be merged into, even
  // when the source is still the one shown. With source a1 and destination b1 in the preview, a
  // second read of a1 and b2 stops here.
  if (again->source.commit.hash != pr.source.commit.hash ||
      again->destination.commit.hash != pr.destination.commit.hash) {
    return clierr::Fail(clierr::New("stale_pull_request",
                                    "The PR changed after the preview; nothing was published. "
                                    "Review its current changes before trying again.",
                                    6));
  }
  return {};
}

// The decision's request; the review Bitbucket answered, its keys sorted,
// or an empty object.
Result<json::Value> sendDecision(const Context& ctx, const Session& session,
                                 const std::string& number, const std::string& method,
                                 const std::string& segment) {
  auto path = prBase(session, number, {segment});
  if (!path) return Fail(path.error());
  bitbucket::Request req;
  req.Method = method;
  req.Path = *path;
  req.Mutation = true;
  auto resp = session.Client->Do(ctx, req);
  if (!resp) return Fail(workflowRecovery(session.Context, number, resp.error()));
  // From here the request has succeeded, so an empty or unparsable body is no error. It leaves the
  // empty object in place instead of reporting a failure for a decision that took effect.
  json::Value review = json::Value::MakeObject();
  if (!resp->Body.empty()) {
    if (auto v = json::Parse(resp->Body, bitbucket::AnswerParseOptions()); v) {
      review = prx::SortedKeys(std::move(*v));
    }
  }
  return review;
}

// Settles the inputs first, then opens the session, checks authorization, picks a pull request if
// none was named, compares or previews the version, and sends the request. A missing id or hash is
// therefore reported before a session is opened.
Status runDecision(App& app, const decisionRow& row, const std::string& method,
                   const std::string& segment, const sessionProvider& sessions,
                   const decisionOptions& o, cli::Command& cmd,
                   const std::vector<std::string>& args) {
  const Context ctx = cmd.Ctx();
  const std::string action = ascii::Lower(row.verb);
  // --yes rules guidance out whatever guidedSetup would say, and without guidance preview below is
  // false.
  const bool guided = !o.yes && guidedSetup(app);
  auto id = workflowID(args, guided);
  if (!id) return Fail(id.error());
  if (Status s = workflowExpectations(cmd, {"expected-head"}); !s) return s;
  // A preview is due when the person still has to pick the pull request, or gave no hash for a
  // decision that needs one. In guided mode `approve 42` gets a preview, while `approve 42` with a
  // hash and a plain `unapprove 42` do not.
  const bool preview = guided && (id->empty() || (row.head && o.expectedHead.empty()));
  // Without a preview nobody confirms the version, so a missing hash ends the command here. The
  // error is given the id, repository and profile already known.
  if (row.head && o.expectedHead.empty() && !preview) {
    return clierr::Fail(clierr::Field(
        "expected-head", currentValuesError("is required when publishing a review decision.",
                                            {*id, app.Repo, app.Profile})));
  }
  auto session = sessions(ctx);
  if (!session) return Fail(session.error());
  if (Status s = app.authorize(session->Profile, "collaborative-write"); !s) return s;
  std::string number = *id;
  // preview was worked out while the id was still empty, so in guided mode a pull request chosen
  // here gets a preview whatever the decision, even with --expected-head given.
  if (number.empty()) {
    auto chosen = pickWorkflowPR(app, ctx, *session, action);
    if (!chosen) return Fail(chosen.error());
    number = *chosen;
  }
  // A decision with neither a hash nor a preview, such as a plain `unapprove 42`, skips this read
  // and goes on to the request. A hash that was given is compared even for a decision that does
  // not require one.
  if (!o.expectedHead.empty() || preview) {
    auto pr = workflowPR(ctx, *session, number);
    if (!pr) return Fail(pr.error());
    if (!o.expectedHead.empty() && pr->source.commit.hash != o.expectedHead) {
      return clierr::Fail(clierr::New("stale_pull_request", "pull request source head changed", 6));
    }
    if (preview) {
      if (Status s = confirmDecisionPreview(app, ctx, *session, number, row, action, *pr); !s) {
        return s;
      }
    }
  }
  // Last stop for an interrupt: after this the request is sent and may take effect.
  if (Error done = ctx.Err()) return Fail(done);
  auto review = sendDecision(ctx, *session, number, method, segment);
  if (!review) return Fail(review.error());
  const std::string readCommand = workflowPRReadCommand(session->Context, {"view", number});
  return workflowResult(
      app, "pr.review." + row.name, session->Context,
      json::Value::MakeObject(
          {{"outcome", json::Value::String("confirmed")}, {"review", std::move(*review)}}),
      row.past + " PR #" + number + ".\nThis did not merge code.\nCheck: " + readCommand);
}

struct submitOptions {
  std::string input = "-";
  std::string expectedHead;
};

// Writes the partial receipt (a failure to write it is ignored: the error
// record still reaches the person) and gives the partial-mutation error.
Error reviewPartial(App& app, const Session& session, std::string_view id,
                    const reviewPublication& publication) {
  // The same recovery commands go into the receipt and into the returned error, so both outputs
  // name the same steps. This receipt has no snapshot and carries the failure's message instead.
  const std::vector<std::string> reconciliation = reviewRecoveryCommands(session.Context, id);
  (void)app.writer().Result("pr.review.submit", session.Context,
                            reviewReceipt(publication, std::nullopt, reconciliation), std::nullopt,
                            {publication.failure.Message()});
  return reviewPartialError(reconciliation);
}

Status runSubmit(App& app, const sessionProvider& sessions, const submitOptions& o,
                 const Context& ctx, const std::string& arg) {
  // Tested before the input is read, so a missing hash does not leave the command waiting on
  // standard input.
  if (o.expectedHead.empty()) {
    // This number serves the error's help text alone: "+7" becomes "7", while "abc" or "0" leaves
    // the id empty.
    auto number = parseDecimal(arg);
    const std::string id = number && *number > 0 ? std::to_string(*number) : "";
    return clierr::Fail(clierr::Field(
        "expected-head", currentValuesError("is required.", {id, app.Repo, app.Profile})));
  }
  prx::ReviewSubmission submission;
  if (Status s = readJSONInput(ctx, *app.In, o.input, submission); !s) {
    // An interrupt while the pipe is silent ends the command before anything is sent.
    return ctx.Done() ? Fail(workflowCanceled("review submission", s.error())) : s;
  }
  // The submission is checked while no session exists yet, so a malformed one ends the command
  // before the pull request is read.
  if (Status s = validateSubmission(submission); !s) return s;
  auto session = sessions(ctx);
  if (!session) return Fail(session.error());
  if (Status s = app.authorize(session->Profile, "collaborative-write"); !s) return s;
  auto number = pullRequestNumber(arg);
  if (!number) return Fail(number.error());
  auto context = buildReviewContext(ctx, *session, *number, kMaxReviewBudget, false, std::nullopt);
  if (!context) return Fail(context.error());
  if (context->source_hash != o.expectedHead) {
    return clierr::Fail(clierr::New(
        "stale_pull_request", "pull request source head changed before review submission", 6));
  }
  // A missing "diff" entry counts as incomplete. The anchors below are checked against the lines
  // of this diff, and a cut diff could not tell a wrong anchor from a line that was left out.
  auto diff = context->completeness.find("diff");
  if (diff == context->completeness.end() || !diff->second.complete) {
    return clierr::Fail(clierr::New("review_context_incomplete",
                                    "complete current diff is required to publish inline findings",
                                    6));
  }
  std::set<std::string> paths;
  if (context->file_manifest)
    paths.insert(context->file_manifest->begin(), context->file_manifest->end());
  // The findings' anchors are checked before publishing starts, because submission is not atomic:
  // a bad anchor found halfway would leave earlier comments published.
  if (Status s = checkAnchors(submission.findings, parseDiffLineMap(context->diff), paths); !s) {
    return s;
  }
  // Returns a publication even on failure rather than an error alone, since the parts already
  // published have to appear in the receipt.
  reviewPublication publication = publishReview(ctx, *session, arg, submission);
  if (publication.failure) return Fail(reviewPartial(app, *session, arg, publication));
  return app.writer().Result("pr.review.submit", session->Context,
                             reviewReceipt(publication, context->snapshot, {}));
}

}  // namespace

std::unique_ptr<cli::Command> prDecisionCommand(App& app, const std::string& name,
                                                const std::string& method,
                                                const std::string& segment,
                                                sessionProvider sessions) {
  const decisionRow& row = rowOf(name);
  auto cmd = std::make_unique<cli::Command>(name);
  cmd->SetPattern("[pr-id]")
      .SetShort(row.short_help)
      .SetLong(
          "In a human terminal, choose a PR and confirm its current version without copying "
          "hashes.\n"
          "Fully specified decisions run without extra questions.\n"
          "Scripts, JSON output and --yes require explicit inputs and never prompt.\n"
          "A review decision does not merge code.\n" +
          currentValuesHelp())
      .SetExample("  quinda pr review " + name + " --repo workspace/repository\n" +
                  "  # Scripts supply a PR number" +
                  (row.head ? " and current source hash." : ".") + "\n  quinda pr review " + name +
                  " 42 --repo workspace/repository" +
                  (row.head ? " --expected-head 'SOURCE_HASH'" : ""))
      .SetArgs(prIDArgs(cli::MaximumNArgs(1)));
  auto o = std::make_shared<decisionOptions>();
  cmd->Flags().String("expected-head", '\0', "", "expected source commit hash", &o->expectedHead);
  cmd->Flags().Bool("yes", '\0', false, "use explicit inputs without guided questions", &o->yes);
  // row can be captured by reference because it lives in the static table; method and segment are
  // copied, as their references may end with this call. o is shared with the flags, which write
  // into it before the run function reads it.
  cmd->SetRun([&app, &row, method, segment, sessions = std::move(sessions), o](
                  cli::Command& c, const std::vector<std::string>& args) {
    return runDecision(app, row, method, segment, sessions, *o, c, args);
  });
  return cmd;
}

std::unique_ptr<cli::Command> prReviewSubmitCommand(App& app, sessionProvider sessions) {
  auto cmd = prArgsCommand(
      "submit", "<pr-id>", "Publish comments and a review decision from a review JSON file.",
      "# SOURCE_HASH is the source commit you reviewed, still matching the current PR.\n"
      "  quinda pr review submit 42 --repo workspace/repository --expected-head 'SOURCE_HASH' "
      "--input review.json",
      1);
  cmd->SetLong(
      "Publish comments and a review decision from a quinda.review-submission.v1 JSON file.\n"
      "\n"
      "Comments are published before the summary and decision. A partial failure reports\n"
      "what completed; submission is not atomic.\n" +
      currentValuesHelp());
  auto o = std::make_shared<submitOptions>();
  cmd->Flags().String("input", '\0', "-", "quinda.review-submission.v1 JSON file or - for stdin",
                      &o->input);
  cmd->Flags().String("expected-head", '\0', "", "required pull request source hash",
                      &o->expectedHead);
  cmd->SetRun([&app, sessions = std::move(sessions), o](cli::Command& c,
                                                        const std::vector<std::string>& args) {
    return runSubmit(app, sessions, *o, c.Ctx(), args[0]);
  });
  return cmd;
}

std::unique_ptr<cli::Command> prReviewCommand(App& app, prDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("review");
  cmd->SetShort("Publish review comments and decisions on a pull request.")
      .SetExample("  quinda pr review approve --help");
  cmd->AddCommand(prReviewSubmitCommand(app, authoringSession(app, deps.openSession)));
  // Name, method and segment come from the table, so a new row in kDecisions becomes a command
  // here without further wiring.
  for (const decisionRow& row : kDecisions) {
    cmd->AddCommand(prDecisionCommand(app, row.name, row.method, row.segment,
                                      authoringSession(app, deps.openSession)));
  }
  return cmd;
}

}  // namespace quinda::app
