// The three action presets every way of creating or changing an agent
// connection offers, the rows a person chooses them from, and the policy
// class each mutating tool needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/shell/prompts.hpp"
#include "internal/base/error.hpp"

namespace quinda::app {

// The tools a preset enables (a fresh, present list; empty for "read-only")
// and the write scope a version 1 connection gets with it.
struct mcpPreset {
  std::vector<std::string> tools;
  std::string writeScope;
};

// "development", "review" or "read-only", matched exactly; any other name is
// the field error of permissions.
Result<mcpPreset> mcpPermissionTools(std::string_view preset);

// development, review, read-only: the rows people choose a preset from.
const std::vector<promptChoice>& mcpPermissionChoices();
// "repository", then "accessible": where a named connection may work.
const std::vector<promptChoice>& mcpAccessModeChoices();

// "collaborative-write" for the comment, task and review tools, else
// "operational".
std::string_view mcpToolRiskClass(std::string_view tool);
// Whether the policy allows every tool of the list.
bool policyAllowsTools(std::string_view policy, const std::vector<std::string>& tools);

// The preset rows whose tools the policy allows, in table order, each
// description without " in this repository"; "read-only" is always offered.
std::vector<promptChoice> presetChoicesForPolicy(std::string_view policy);

// text with every occurrence of what removed.
std::string withoutText(std::string text, std::string_view what);

}  // namespace quinda::app
