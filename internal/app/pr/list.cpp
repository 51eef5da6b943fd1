// `pr list`: the pull requests of a repository, one page or a bounded walk.
#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/bitbucket/request_target.hpp"

namespace quinda::app {
namespace {

// The flags write straight into one shared instance of this struct. Each default here repeats the
// default given to its flag in prListCommand, so the two must change together.
struct prListOptions {
  std::string state = "OPEN";
  std::string query;
  bool all = false;
};

Status runPRList(App& app, const prDependencies& deps, const Context& ctx,
                 const prListOptions& opts) {
  auto session = prSession(app, deps, ctx, false);
  if (!session) return Fail(session.error());
  bitbucket::QueryValues query;
  // An empty value adds no key at all, so --state "" asks for the list without a state filter,
  // while the untouched flag sends state=OPEN. The value goes out as typed.
  if (!opts.state.empty()) query["state"] = {opts.state};
  if (!opts.query.empty()) query["q"] = {opts.query};
  // Always the command's repository: a list names no pull request to pin.
  auto path = bitbucket::RepoPath(session->Context.repository, {"pullrequests"});
  if (!path) return Fail(path.error());
  if (!opts.all) return getPage(ctx, app.writer(), *session, "pr.list", *path, query);
  return getAllPages(ctx, app.writer(), *session, "pr.list", *path, query);
}

}  // namespace

std::unique_ptr<cli::Command> prListCommand(App& app, prDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("list");
  // The flags keep raw pointers into this object and fill it after prListCommand has returned. The
  // run callback holds a copy of the shared pointer, which keeps it alive that long.
  auto opts = std::make_shared<prListOptions>();
  cmd->SetShort("List pull requests in a repository.")
      .SetExample("  quinda pr list --repo workspace/repository")
      .SetArgs(cli::NoArgs());
  // These words feed completion only; runPRList does not compare the state with them.
  static constexpr std::string_view kStates[] = {"OPEN", "MERGED", "DECLINED", "SUPERSEDED"};
  cmd->Flags()
      .String("state", '\0', "OPEN", "pull request state", &opts->state)
      .SetCompletion(wordCompletion(kStates));
  cmd->Flags().String("query", 'q', "", "Bitbucket query filter", &opts->query);
  cmd->Flags().Bool("all", '\0', false, "read bounded additional pages", &opts->all);
  // app is captured by reference and must outlive the command, while deps moves into the callback.
  cmd->SetRun(
      [&app, deps = std::move(deps), opts](cli::Command& c, const std::vector<std::string>&) {
        return runPRList(app, deps, c.Ctx(), *opts);
      });
  return cmd;
}

}  // namespace quinda::app
