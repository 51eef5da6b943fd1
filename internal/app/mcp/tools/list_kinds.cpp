// The table of list tools.
#include "internal/app/mcp/tools/list_kinds.hpp"

#include <string>

#include "internal/app/mcp/tools/list_items.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"
#include "internal/base/defect.hpp"

namespace quinda::app {

namespace {

// Holds one row of settings per list tool and answers the questions that differ between the lists
// from it. Each function takes a tool name, finds its row through mcpListKindOf and derives the
// collection path, the upstream query or the description text, so a new list needs a row and no
// new branch. The table is built on first use and not changed afterwards. Its text members are
// views, so whatever they point at must live as long as the program.
constexpr std::string_view kPRFields =
    "next,page,pagelen,size,values.id,values.title,values.state,values.source.branch.name,"
    "values.source.commit.hash,values.destination.branch.name,values.destination.commit.hash,"
    "values.author.uuid,values.author.display_name,values.created_on,values.updated_on";
constexpr std::string_view kPipelineFields =
    "next,page,pagelen,size,values.uuid,values.build_number,values.state.name,"
    "values.state.stage.name,values.state.result.name,values.target.ref_type,"
    "values.target.ref_name,values.target.commit.hash,values.target.selector.type,"
    "values.target.selector.pattern,values.created_on,values.completed_on";
// The comments row keeps a view of this string, not a copy, so it must be constructed before
// listKindRows first runs and must not change afterwards.
const std::string kCommentFields = std::string(kCommentFieldsWithoutBodies) + ",values.content.raw";

// The rows are built once, on the first call. Spans and row references handed out by the functions
// below stay valid because the vector is not resized later.
const std::vector<mcpListKind>& listKindRows() {
  static const std::vector<mcpListKind> table = [] {
    mcpListKind prs;
    prs.tool = "pr_list";
    prs.kind = "pull_requests";
    prs.pageMaximum = 50;
    prs.collection = "pullrequests";
    prs.sort = "-created_on";
    prs.fields = kPRFields;
    prs.filter = "state";
    // A pointer to member lets listQuery read the right input field without knowing which tool it
    // serves.
    prs.filterMember = &mcpListInput::state;
    prs.filterValues = kListStates;
    prs.filterText = "Pull request state to list.";
    prs.filterRefusal = "choose OPEN, MERGED, DECLINED, SUPERSEDED or ALL";
    prs.filterDefault = "OPEN";
    prs.filterAll = "ALL";
    // listQuery does not read filterDefault. With filterAlways set it sends the value as given,
    // even an empty one, so the default must already be in the input by then.
    prs.filterAlways = true;
    prs.description =
        "Pull requests, newest-created first. state defaults to OPEN; ALL includes OPEN, MERGED, "
        "DECLINED and SUPERSEDED. Use pr_get directly for a known ID or full details.";
    prs.project = projectPullRequestItem;
    prs.itemSchema = pullRequestItemSchema;

    mcpListKind pipelines;
    pipelines.tool = "pipeline_list";
    pipelines.kind = "pipelines";
    pipelines.collection = "pipelines";
    pipelines.sort = "-created_on";
    pipelines.fields = kPipelineFields;
    // This row leaves filterAll and filterAlways unset, so a status is sent as the single value
    // given and an empty one drops the key.
    pipelines.filter = "status";
    pipelines.filterMember = &mcpListInput::status;
    pipelines.filterValues = kListStatuses;
    pipelines.filterText = "Pipeline status to list.";
    pipelines.filterRefusal = "choose a documented Pipeline status";
    pipelines.description =
        "Pipelines, newest-created first. Optional status: PARSING (configuration parsing), "
        "PENDING (queued), PAUSED, HALTED, BUILDING (running), ERROR (configuration/runtime "
        "error), PASSED (successful), FAILED, STOPPED or UNKNOWN. Omit status for all states; "
        "PASSED filters runs whose returned result is SUCCESSFUL. Use pipeline_get directly for a "
        "known UUID or #build-number.";
    pipelines.project = projectPipelineItem;
    pipelines.itemSchema = pipelineItemSchema;

    mcpListKind comments;
    comments.tool = "pr_comments_list";
    comments.kind = "comments";
    comments.collection = "comments";
    comments.perPullRequest = true;
    comments.sort = "created_on";
    comments.fields = kCommentFields;
    // Same fields as the full read minus values.content.raw, so both reads give the same members
    // apart from the body.
    comments.fieldsWithoutBodies = kCommentFieldsWithoutBodies;
    comments.bodies = true;
    comments.description =
        "Comments, oldest-created first, including reply and multiline inline identity. Ordinary "
        "bodies are verbatim. body_availability and body_omissions identify deleted, unavailable "
        "or oversized bodies; omitted bodies do not mean another collection page. Smaller pages "
        "may not recover a single large body. CLI/raw is a manual alternative, not an MCP "
        "continuation; report missing evidence.";
    comments.project = projectCommentItem;
    comments.itemSchema = commentItemSchema;
    return std::vector<mcpListKind>{prs, pipelines, comments};
  }();
  return table;
}

}  // namespace

std::span<const mcpListKind> mcpListKinds() {
  return listKindRows();
}

// Compares names exactly, row by row. The reference points into the shared table, so callers may
// keep it.
const mcpListKind& mcpListKindOf(std::string_view tool) {
  for (const mcpListKind& kind : listKindRows()) {
    if (kind.tool == tool) return kind;
  }
  Defect(std::string(tool) + " is no list tool");
}

int64_t mcpListPageMaximum(std::string_view tool) {
  return mcpListKindOf(tool).pageMaximum;
}

// For pr_comments_list and pull request 7 the segments are pullrequests, 7, comments; for pr_list
// just pullrequests, with the id ignored.
std::vector<std::string> listSuffix(std::string_view tool, int64_t pullRequestID) {
  const mcpListKind& kind = mcpListKindOf(tool);
  if (kind.perPullRequest) {
    return {"pullrequests", std::to_string(pullRequestID), std::string(kind.collection)};
  }
  return {std::string(kind.collection)};
}

// The page number comes from its own argument, while page size and filter come from the input.
// Neither number is checked against the row's maximum here.
bitbucket::QueryValues listQuery(std::string_view tool, int64_t page, const mcpListInput& in) {
  const mcpListKind& kind = mcpListKindOf(tool);
  bitbucket::QueryValues q;
  q["page"] = {std::to_string(page)};
  q["pagelen"] = {std::to_string(in.page_size)};
  q["fields"] = {std::string(kind.fields)};
  q["sort"] = {std::string(kind.sort)};
  // Leaving here also protects the next line: a row without a filter has a null filterMember,
  // which must not be dereferenced.
  if (kind.filter.empty()) return q;
  const std::string& value = in.*kind.filterMember;
  // Indexing creates the key at once, so each branch below has to fill the list or remove the key.
  std::vector<std::string>& sent = q[std::string(kind.filter)];
  // ALL is not sent itself: it becomes OPEN, MERGED, DECLINED and SUPERSEDED as four values of
  // state. The emptiness test matters for pipelines, where an unset status would otherwise equal
  // the empty filterAll and send all ten statuses.
  if (!kind.filterAll.empty() && value == kind.filterAll) {
    for (std::string_view v : kind.filterValues) {
      if (v != kind.filterAll) sent.emplace_back(v);
    }
  } else if (kind.filterAlways || !value.empty()) {
    sent = {value};
  } else {
    // Removes the key created above, so an omitted status does not go out as an empty filter.
    q.erase(std::string(kind.filter));
  }
  return q;
}

// The maximum follows the row, but the 256 KiB in the text is a literal that must be kept in step
// with kMCPListResultBytes.
std::string mcpListDescription(std::string_view tool) {
  return "One compact page in the frozen repository: 25 items by default, maximum " +
         std::to_string(mcpListPageMaximum(tool)) +
         "; full structured envelope at most 256 KiB. Execute next_call unchanged while has_more "
         "is true; false means the end of this live collection, not a snapshot. Invalid cursor: "
         "restart without cursor. MCP list data uses quinda.mcp-list.v1; raw API fields are no "
         "longer returned in either connection version. " +
         std::string(mcpListKindOf(tool).description);
}

}  // namespace quinda::app
