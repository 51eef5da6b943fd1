/*
 * Writes a short release notice to the error stream for selected commands. Eligibility is settled
 * first from build, environment and command, so an ineligible run makes no release check. The
 * check and the decision to show the notice then share one time budget, and a failure or timeout
 * ends silently.
 */
#include "internal/app/update/notice.hpp"

#include <fmt/format.h>

#include <sstream>
#include <vector>

#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/update/maintenance.hpp"

namespace quinda::app {
namespace {

// A variable set to nothing counts as unset: an empty CI does not suppress the notice.
bool unsetOrEmpty(const App& app, const std::string& name) {
  auto v = app.getenv(name);
  return !v || v->empty();
}

std::vector<std::string> words(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(path);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

bool quietUpdateEligible(App& app, const cli::Command& cmd) {
  if (buildVersion == "dev" || buildVersion == "unknown") return false;
  if (!guidedSetup(app)) return false;
  if (!unsetOrEmpty(app, "CI") || !unsetOrEmpty(app, "BITBUCKET_BUILD_NUMBER")) return false;
  if (app.getenv("QUINDA_NO_UPDATE_CHECK") == "1") return false;
  if (cmd.Annotation(kHelpGroup) == "true") return false;
  if (!cmd.Annotation(kOutputKind).empty()) return false;
  const std::vector<std::string> path = words(cmd.CommandPath());
  // The first word is the program: "quinda pr" has the top command "pr", while a bare "quinda" has
  // no second word to read.
  if (path.size() < 2) return false;
  const std::string& top = path[1];
  if (top == "pr" || top == "context" || top == "pipeline" || top == "capabilities") return true;
  return top == "mcp" && (cmd.Name() == "show" || cmd.Name() == "edit" || cmd.Name() == "config");
}

void quietUpdateCheckWith(App& app, const Context& ctx, const cli::Command& cmd) {
  if (!quietUpdateEligible(app, cmd)) return;
  const Context bounded = ctx.WithTimeout(kQuietCheckBudget);
  auto service = updateService(app);
  auto [status, err] = service->Check(bounded, false);
  (void)err;
  // Notice is not asked once the budget is spent, even if the check answered.
  if (bounded.Done()) return;
  auto [show, notice_err] = service->Notice(bounded, status);
  if (notice_err || !show || !status.LatestVersion) return;
  if (app.Err) {
    (void)app.Err->Write(
        fmt::format("\nQuinda {} is available. See {}#updates when you want to "
                    "update.\n",
                    *status.LatestVersion, installGuideURL));
  }
}

}  // namespace quinda::app
