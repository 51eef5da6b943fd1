/*
 * Maps a preset name to the mutating tools it enables and filters the rows a person may choose by
 * a login's policy. mcpPermissionTools draws on two tables: the marked rows of the tool table for
 * "review" and the mutating tools for "development". presetChoicesForPolicy runs each row's tools
 * through policyAllowsTools, which asks the policy about one risk class at a time. The row lists
 * are function statics, built on first use and shared by reference afterwards.
 */
#include "internal/app/mcp/connections/presets.hpp"

#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/clierr/error.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::app {

Result<mcpPreset> mcpPermissionTools(std::string_view preset) {
  if (preset == "review") {
    mcpPreset p{{}, "repository"};
    for (const mcpToolRow& row : mcpToolTable()) {
      if (row.reviewPreset) p.tools.emplace_back(row.name);
    }
    return p;
  }
  if (preset == "read-only") return mcpPreset{{}, ""};
  if (preset == "development") {
    mcpPreset p{{}, "repository"};
    for (const auto& t : mcpMutatingTools) p.tools.emplace_back(t.name);
    return p;
  }
  return clierr::Fail(clierr::Field("permissions", "choose development, review, or read-only"));
}

const std::vector<promptChoice>& mcpPermissionChoices() {
  static const std::vector<promptChoice> rows{
      {"development", "Everyday development (recommended)",
       "Create, edit, review and merge PRs; write comments and tasks; run or stop Pipelines"},
      {"review", "Review and comment",
       "Read, write comments and tasks, and submit reviews in this repository"},
      {"read-only", "Read only", "Inspect without changing anything"},
  };
  return rows;
}

const std::vector<promptChoice>& mcpAccessModeChoices() {
  static const std::vector<promptChoice> rows{
      {"repository", "Only one repository",
       "Keep this connection restricted to one verified repository"},
      {"accessible", "Repositories this login can access",
       "Allow the chosen actions across this login's repositories; project instructions do not "
       "restrict access"},
  };
  return rows;
}

std::string_view mcpToolRiskClass(std::string_view tool) {
  return mcpToolGrant(tool);
}

// An empty list passes under any policy, because the loop never runs; this is what keeps
// "read-only" on offer.
bool policyAllowsTools(std::string_view policy, const std::vector<std::string>& tools) {
  for (const auto& t : tools) {
    if (!policy::Authorize(policy, mcpToolRiskClass(t))) return false;
  }
  return true;
}

std::string withoutText(std::string text, std::string_view what) {
  // The search resumes where the text was cut, so a match formed across the cut is kept: removing
  // "ab" from "aabb" leaves "ab".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

std::vector<promptChoice> presetChoicesForPolicy(std::string_view policy) {
  std::vector<promptChoice> out;
  for (const promptChoice& row : mcpPermissionChoices()) {
    auto preset = mcpPermissionTools(row.Value);
    if (!preset || !policyAllowsTools(policy, preset->tools)) continue;
    out.push_back({row.Value, row.Label, withoutText(row.Description, " in this repository")});
  }
  return out;
}

}  // namespace quinda::app
