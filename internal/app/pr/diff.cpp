// `pr diff` and `pr patch`: a pull request's changes as exact bytes. The diff
// is a guarded review read; the patch is read as it stands.
#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> prDiffCommand(App& app, prDependencies deps) {
  auto cmd = prArgsCommand("diff", "<pr-id>", "Read the changes in a pull request.",
                           "quinda pr diff 42 --repo workspace/repository", 1);
  // Marks the output as content: the run ends in Content with the raw body, not in Result with a
  // JSON value.
  cmd->SetAnnotation(kOutputKind, "content");
  auto flags = addReviewReadFlags(*cmd);
  cmd->SetRun([&app, deps = std::move(deps), flags](
                  cli::Command& c, const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    // The expectation from the flags is read before the session opens and handed to
    // beginReviewRead, so an error in it ends the command early.
    auto expected = flags->snapshot(args[0]);
    if (!expected) return Fail(expected.error());
    auto session = prSession(app, deps, ctx, false);
    if (!session) return Fail(session.error());
    auto id = pullRequestNumber(args[0]);
    if (!id) return Fail(id.error());
    // Begin, diff and finish must stay in this order and share the same read state, which
    // finishReviewRead needs for its closing check.
    auto read = beginReviewRead(ctx, *session, *id, *expected);
    if (!read) return Fail(read.error());
    // The body stays in memory until the closing check has passed, so a failed check leaves no
    // partial diff on the output.
    auto diff = reviewDiff(ctx, *session, /*followDownloads=*/true, *read);
    if (!diff) return Fail(diff.error());
    // Content that was not checked at both ends is never printed.
    if (Status done = finishReviewRead(ctx, *session, *read); !done) return done;
    return app.writer().Content(diff->Body);
  });
  return cmd;
}

// Unlike the diff command, this one adds no review read flags and makes no begin or finish check:
// it is a single GET whose body is printed as received.
std::unique_ptr<cli::Command> prPatchCommand(App& app, prDependencies deps) {
  auto cmd = prArgsCommand("patch", "<pr-id>", "Read a pull request as a Git patch.",
                           "quinda pr patch 42 --repo workspace/repository", 1);
  cmd->SetAnnotation(kOutputKind, "content");
  cmd->SetRun([&app, deps = std::move(deps)](cli::Command& c,
                                             const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    auto session = prSession(app, deps, ctx, false);
    if (!session) return Fail(session.error());
    auto path = prBase(*session, args[0], {"patch"});
    if (!path) return Fail(path.error());
    // The request is filled in by hand because the patch is asked for as plain text, may be served
    // through a download redirect and needs a size limit of its own.
    bitbucket::Request req;
    req.Method = "GET";
    req.Path = *path;
    req.Header.Set("Accept", "text/plain");
    req.FollowDownload = true;
    req.MaxBytes = bitbucket::kMaxResponseBytes;
    auto resp = session->Client->ReadWithRedirects(ctx, req);
    if (!resp) return Fail(resp.error());
    // The body is written after the read has succeeded, so a failed request prints no content.
    return app.writer().Content(resp->Body);
  });
  return cmd;
}

}  // namespace quinda::app
