// The table of agent tools: one row per tool that any connection can list,
// with what the runtime, the connection files, the error middleware and the
// assembly ask of a tool by its name: its kind (a read, a write, or a
// maintenance tool on its own lane), its deadline class, the policy class
// (grant kind) a write needs, whether recovery guidance may offer it, the
// argument hint of a refused call and its annotations. The assembly
// registers each tool's schema and handler against its row (mcpToolOf).
// Adding a tool is one row here plus its handler.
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
};

// Every row: the connection's reads, the writes in their fixed order (the
// order of a connection's enabled_tools), the discovery tools of version 2
// connections and the maintenance tools.
std::span<const mcpToolRow> mcpToolTable();
// The tool's row, or null for a name no tool has.
const mcpToolRow* findMCPTool(std::string_view name);

// The tool's list entry from its row: name and annotations, with the
// description and input schema given. A name without a row is a fault of the
// assembly and stops the program.
mcp::Tool mcpToolOf(std::string_view name, std::string description,
                    json::Value input = json::Value());

// The kinds, by name (false for a name no tool has).
bool isMCPUpdateTool(std::string_view name);
// The read tools recovery guidance may offer as steps.
bool isMCPReadTool(std::string_view name);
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
