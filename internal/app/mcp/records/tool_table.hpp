// The table of agent tools: one row per tool that any connection can list,
// with everything the rest of the program asks of a tool: its kind (a read, a
// write, or a maintenance tool on its own lane), its deadline class, the
// policy class (grant kind) a write needs, the exact start-up grants it
// needs, the id it names besides its pull request, the presets that enable
// it and the phrase a person reads for it, what recovery offers around it,
// the part it plays for other tools (its role), the argument hint of a
// refused call and its annotations. The assembly registers each tool's
// schema and handler against its row (mcpToolOf). Adding a tool is one row
// here plus its registration; no other place spells a tool's name.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/json/value.hpp"
#include "internal/mcp/protocol.hpp"

namespace quinda::app {

enum class mcpToolKind {
  read,         // reads Bitbucket or the connection; takes the connection's gate
  write,        // changes Bitbucket; enabled per connection and needs its grant kind
  maintenance,  // local maintenance: its own lane, no gate, no recovery or error middleware
};

enum class mcpDeadlineClass {
  call,    // the call budget alone
  review,  // the review reads' deadline as well, when it is the shorter
};

// The part a read plays for the rest of the program, which names the tool
// through it (mcpToolNamed): the steps recovery offers, the next calls of
// paged reads, the connection's own record.
enum class mcpToolRole {
  none,
  connection,    // the connection's login, access and actions
  pullRequest,   // one pull request
  pullRequests,  // the list of pull requests
  comments,      // the list of a pull request's comments
  pipeline,      // one pipeline
  pipelines,     // the list of pipelines
  diffRead,      // a byte range of a pull request's diff
  reviewRead,    // one component of a review snapshot
};

// The exact start-up grants a connection must hold, unless its write scope
// waives them, to enable a write.
enum class mcpStartupGrant {
  none,
  merge,        // merge_grants
  pipelineRun,  // pipeline_run_grants
};

// What recovery offers after a call whose outcome is uncertain, before the
// general steps (the pull request when the call named one, else the
// pipeline).
enum class mcpUncertainRecovery {
  general,     // the general steps alone
  humanTask,   // no read shows a task: a person inspects it
  createdPR,   // the list of pull requests
  comments,    // the pull request's comments, before the general steps
  startedRun,  // the list of pipelines, when no pull request was named
};

struct mcpToolRow {
  std::string_view name;
  mcpToolKind kind = mcpToolKind::read;
  mcpDeadlineClass deadline = mcpDeadlineClass::call;
  // The policy class a write's call needs ("collaborative-write" or
  // "operational"); empty for the other kinds.
  std::string_view grant;
  // Recovery guidance may offer the tool as a read step.
  bool recoveryStep = false;
  // Version 2 connections run the review pre-check on the raw arguments
  // before the gate.
  bool reviewPrecheck = false;
  // The tool takes a repository argument on a version 2 connection (its
  // own, or the one the targeted wrapper adds).
  bool repositoryArgument = true;
  // What the tool takes, put before the library's refusal of its
  // arguments; empty: the refusal alone.
  std::string_view hint;
  mcp::ToolAnnotations annotations;
  mcpToolRole role = mcpToolRole::none;
  // A write: the phrase a person reads for it ("merge pull requests").
  std::string_view phrase;
  // A write the "review" preset enables (the "development" preset enables
  // every write).
  bool reviewPreset = false;
  mcpStartupGrant startupGrant = mcpStartupGrant::none;
  // A write: the id argument it needs, positive, besides pull_request_id;
  // empty when it needs none.
  std::string_view resourceId;
  mcpUncertainRecovery uncertain = mcpUncertainRecovery::general;
};

// Every row: the connection's reads, the writes in their fixed order (the
// order of a connection's enabled_tools), the discovery tools of version 2
// connections and the maintenance tools.
std::span<const mcpToolRow> mcpToolTable();
// The tool's row, or null for a name no tool has.
const mcpToolRow* findMCPTool(std::string_view name);
// The name of the tool with the role; a role no row has is a fault of the
// table and stops the program.
std::string_view mcpToolNamed(mcpToolRole role);

// The tool's list entry from its row: name and annotations, with the
// description and input schema given. A name without a row is a fault of the
// assembly and stops the program.
mcp::Tool mcpToolOf(std::string_view name, std::string description,
                    json::Value input = json::Value());

// The kinds, by name (false for a name no tool has).
bool isMCPUpdateTool(std::string_view name);
// Whether recovery guidance may offer the tool as a step (the reads it names).
bool isMCPRecoveryStep(std::string_view name);
// The two review reads that run under the review deadline.
bool isMCPReviewDeadlineTool(std::string_view name);
// The tools whose version 2 calls run the review pre-check before the gate.
bool isMCPReviewPrecheckTool(std::string_view name);
// The policy class the tool's calls need: a write's grant kind, and
// "operational" for any other name (the stricter class).
std::string_view mcpToolGrant(std::string_view name);
// The argument hint of the tool; empty when it has none.
std::string_view mcpArgumentHint(std::string_view name);

}  // namespace quinda::app
