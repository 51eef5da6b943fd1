// `pipeline list`: the runs of a repository, newest first, one page or a
// bounded walk.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pr/reads.hpp"

namespace quinda::app {
namespace {

struct pipelineListOptions {
  bool all = false;
};

// Opens the session first because the path is built from it, and passes on the first failure. Both
// branches use the same path and query, so `--all` changes how many pages are read but not their
// order.
Status runPipelineList(App& app, const sessionProvider& open, const Context& ctx,
                       const pipelineListOptions& opts) {
  auto session = open(ctx);
  if (!session) return Fail(session.error());
  auto path = pipelineBase(*session, "");
  if (!path) return Fail(path.error());
  // The leading minus makes the sort descending.
  bitbucket::QueryValues query{{"sort", {"-created_on"}}};
  if (!opts.all) return getPage(ctx, app.writer(), *session, "pipeline.list", *path, query);
  // The defaults bound the walk: 20 pages, 1000 runs, 32 MiB and 120 seconds.
  return getAllPages(ctx, app.writer(), *session, "pipeline.list", *path, query);
}

}  // namespace

std::unique_ptr<cli::Command> pipelineListCommand(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("list");
  auto opts = std::make_shared<pipelineListOptions>();
  cmd->SetShort("List Pipeline runs in a repository.")
      .SetExample("  quinda pipeline list --repo workspace/repository")
      .SetArgs(cli::NoArgs());
  cmd->Flags().Bool("all", '\0', false, "read bounded additional pages", &opts->all);
  // The flag writes through a raw pointer into `opts`, so the callback's shared copy also keeps
  // that target alive.
  cmd->SetRun(
      [&app, session = std::move(session), opts](cli::Command& c, const std::vector<std::string>&) {
        return runPipelineList(app, session, c.Ctx(), *opts);
      });
  return cmd;
}

}  // namespace quinda::app
