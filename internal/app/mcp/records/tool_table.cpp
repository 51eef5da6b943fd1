// The table of agent tools.
#include "internal/app/mcp/records/tool_table.hpp"

#include <string>
#include <vector>

#include "internal/base/defect.hpp"

namespace quinda::app {

namespace {

using mcp::ToolAnnotations;

// Reads of Bitbucket, as the single-record reads and the discovery tools hint them.
const ToolAnnotations kReadHints{
    .readOnlyHint = true, .idempotentHint = true, .openWorldHint = true};
// Reads of Bitbucket that also say they destroy nothing: the pages and review reads.
const ToolAnnotations kPageHints{
    .readOnlyHint = true, .destructiveHint = false, .idempotentHint = true, .openWorldHint = true};
// Reads of this machine alone.
const ToolAnnotations kLocalHints{
    .readOnlyHint = true, .idempotentHint = true, .openWorldHint = false};
// Clients take an omitted destructiveHint on a write as true, so these writes have to say false
// outright. They are not idempotent: sending a comment twice leaves two comments.
const ToolAnnotations kWriteHints{.readOnlyHint = false,
                                  .destructiveHint = false,
                                  .idempotentHint = false,
                                  .openWorldHint = true};
// Worn by the merge, the pipeline run and stop, and update_apply, so that a client can ask before
// it calls them.
const ToolAnnotations kDestructiveHints{
    .readOnlyHint = false, .destructiveHint = true, .idempotentHint = false, .openWorldHint = true};

// The two grants a write row can name. mcpToolGrant also returns the operational one for names
// that are not writes.
constexpr std::string_view kCollaborativeGrant = "collaborative-write";
constexpr std::string_view kOperationalGrant = "operational";

// Shared by the maintenance rows whose tools take no arguments; update_apply has arguments and so
// a hint of its own.
constexpr std::string_view kEmptyObject = "This tool accepts an empty object and no other fields.";

// Base of the review and discovery rows as well. It leaves kind, role, deadline and grant at the
// defaults of mcpToolRow, so a read that needs another value must set it afterwards. The recovery
// flag is what isMCPRecoveryStep later answers for the tool.
mcpToolRow readRow(std::string_view name, const ToolAnnotations& hints, bool recovery,
                   std::string_view hint = {}) {
  mcpToolRow r;
  r.name = name;
  r.recoveryStep = recovery;
  r.hint = hint;
  r.annotations = hints;
  return r;
}

// The deadline is a parameter while the pre-check is fixed, because the two are independent:
// pr_diff_read is checked like the other review reads but runs under the call deadline. Review
// rows are never recovery steps.
mcpToolRow reviewRow(std::string_view name, mcpDeadlineClass deadline, std::string_view hint) {
  mcpToolRow r = readRow(name, kPageHints, false, hint);
  r.deadline = deadline;
  r.reviewPrecheck = true;
  return r;
}

// Setting kind matters as much as setting grant: mcpToolGrant reads the grant of write rows only,
// so without it a collaborative write would be reported as operational.
mcpToolRow writeRow(std::string_view name, std::string_view grant, const ToolAnnotations& hints,
                    std::string_view phrase, mcpUncertainRecovery uncertain,
                    std::string_view hint = {}) {
  mcpToolRow r;
  r.name = name;
  r.kind = mcpToolKind::write;
  r.grant = grant;
  r.hint = hint;
  r.annotations = hints;
  r.phrase = phrase;
  r.uncertain = uncertain;
  return r;
}

// A write of the "review" preset.
mcpToolRow reviewing(mcpToolRow r) {
  // This and the next three helpers take a row by value, change one field and return it, so they
  // can be nested around a builder in any order without undoing each other.
  r.reviewPreset = true;
  return r;
}

// A write that needs exact start-up grants.
mcpToolRow granted(mcpToolRow r, mcpStartupGrant grant) {
  r.startupGrant = grant;
  return r;
}

// A write that names a comment or task besides its pull request.
mcpToolRow naming(mcpToolRow r, std::string_view id) {
  r.resourceId = id;
  return r;
}

// A role should be given to one row only, since mcpToolNamed stops at the first row that has it
// and a second would never be found.
mcpToolRow playing(mcpToolRow r, mcpToolRole role) {
  r.role = role;
  return r;
}

// The flag says whether the tool goes with a repository argument: repository_get does, while the
// two list tools do not.
mcpToolRow discoveryRow(std::string_view name, bool repository) {
  mcpToolRow r = readRow(name, kReadHints, false);
  r.repositoryArgument = repository;
  return r;
}

// Its kind is what isMCPUpdateTool looks for, so uninstall_preview counts there too. No grant is
// set, and mcpToolGrant answers "operational" for these rows.
mcpToolRow maintenanceRow(std::string_view name, const ToolAnnotations& hints,
                          std::string_view hint) {
  mcpToolRow r;
  r.name = name;
  r.kind = mcpToolKind::maintenance;
  r.hint = hint;
  r.annotations = hints;
  return r;
}

const std::vector<mcpToolRow>& agentToolRows() {
  // Built on the first call, once even when threads race for it, and never changed afterwards. The
  // pointers and spans handed out below rely on that: a vector that grew later could move its
  // rows.
  static const std::vector<mcpToolRow> table = [] {
    // Made ahead of the list because it needs a field that no helper sets; playing and readRow
    // would leave repositoryArgument at its default.
    mcpToolRow context = playing(readRow("context_get", kReadHints, true), mcpToolRole::connection);
    context.repositoryArgument = false;
    // The order here is the order in which mcpToolTable shows the rows. Names must be unique,
    // because findMCPTool returns the first match. To add a write, choose its grant, its hints and
    // its uncertain recovery together, then wrap it: reviewing for the review preset, granted for
    // a start-up grant, naming when it also carries a comment or task id. For example,
    // pr_comment_reply is in the preset and names parent_comment_id, while pr_merge is outside it
    // and needs the merge grant.
    return std::vector<mcpToolRow>{
        // The connection's reads.
        readRow("pipeline_steps_list", kPageHints, false,
                "supply pipeline as a UUID or #build-number, optional page_size 1..100, and "
                "optional cursor from next_cursor; use pipeline_uuid when continuing. No null or "
                "other fields."),
        playing(readRow("pr_list", kPageHints, true), mcpToolRole::pullRequests),
        playing(readRow("pipeline_list", kPageHints, true), mcpToolRole::pipelines),
        playing(readRow("pr_comments_list", kPageHints, true), mcpToolRole::comments),
        context,
        playing(readRow("pr_get", kReadHints, true), mcpToolRole::pullRequest),
        reviewRow("pr_review_context", mcpDeadlineClass::review,
                  "supply positive pull_request_id; structured-result limit is 16384..1048576 "
                  "bytes, or omit it or use 0 for 256 KiB. Context accepts only optional "
                  "returned snapshot and zero/omitted offset."),
        playing(reviewRow(
                    "pr_review_read", mcpDeadlineClass::review,
                    "supply positive pull_request_id, exact returned snapshot and component; "
                    "structured-result limit is 16384..1048576 bytes, or omit it or use 0 for 256 "
                    "KiB. Collections accept page_size 1..100 and cursor; single comments use "
                    "comment_id instead. Only diff accepts path/offset. Description and "
                    "participants have no selection or paging fields."),
                mcpToolRole::reviewRead),
        [] {
          // Under the review pre-check, with the call budget alone.
          mcpToolRow r = reviewRow("pr_diff_read", mcpDeadlineClass::call, {});
          // Replaces the kPageHints that reviewRow has set, so this tool leaves destructiveHint
          // out, as the single-record reads do. The assignment must come after reviewRow.
          r.annotations = kReadHints;
          r.role = mcpToolRole::diffRead;
          return r;
        }(),
        playing(readRow("pipeline_get", kReadHints, true), mcpToolRole::pipeline),
        // The bounds the handler enforces are the schema's too.
        readRow("pipeline_logs_read", kReadHints, false,
                "supply pipeline as a UUID or #build-number, step_uuid, nonnegative offset and "
                "limit 1..262144. No null or other fields."),
        // The writes, in their fixed order.
        reviewing(writeRow("pr_comment_create", kCollaborativeGrant, kWriteHints, "write comments",
                           mcpUncertainRecovery::comments)),
        reviewing(writeRow("pr_review_submit", kCollaborativeGrant, kWriteHints, "submit reviews",
                           mcpUncertainRecovery::comments)),
        granted(writeRow("pr_merge", kOperationalGrant, kDestructiveHints, "merge pull requests",
                         mcpUncertainRecovery::general),
                mcpStartupGrant::merge),
        granted(writeRow("pipeline_run", kOperationalGrant, kDestructiveHints, "run Pipelines",
                         mcpUncertainRecovery::startedRun),
                mcpStartupGrant::pipelineRun),
        writeRow("pipeline_stop", kOperationalGrant, kDestructiveHints, "stop Pipelines",
                 mcpUncertainRecovery::general),
        writeRow("pr_create", kOperationalGrant, kWriteHints, "create pull requests",
                 mcpUncertainRecovery::createdPR,
                 "provide title, source and destination strings; optional description. Do not "
                 "send null or other fields. Text must not exceed 256 KiB; only a description "
                 "can be empty."),
        writeRow("pr_edit", kOperationalGrant, kWriteHints, "edit pull requests",
                 mcpUncertainRecovery::general,
                 "provide positive pull_request_id and at least one title, description or "
                 "destination string. Do not send null or other fields. Text must not exceed 256 "
                 "KiB; only a description can be empty."),
        reviewing(naming(
            writeRow("pr_comment_reply", kCollaborativeGrant, kWriteHints, "reply to comments",
                     mcpUncertainRecovery::comments,
                     "provide positive pull_request_id and parent_comment_id; body string. Do not "
                     "send null or other fields. Text must not exceed 256 KiB; only a description "
                     "can be empty."),
            "parent_comment_id")),
        reviewing(naming(
            writeRow("pr_comment_edit", kCollaborativeGrant, kWriteHints, "edit comments",
                     mcpUncertainRecovery::comments,
                     "provide positive pull_request_id and comment_id; body string. Do not send "
                     "null or other fields. Text must not exceed 256 KiB; only a description can "
                     "be empty."),
            "comment_id")),
        reviewing(writeRow("pr_task_create", kCollaborativeGrant, kWriteHints, "create tasks",
                           mcpUncertainRecovery::humanTask,
                           "provide positive pull_request_id; body string. Do not send null or "
                           "other fields. Text must not exceed 256 KiB; only a description can be "
                           "empty.")),
        reviewing(naming(
            writeRow("pr_task_edit", kCollaborativeGrant, kWriteHints, "edit tasks",
                     mcpUncertainRecovery::humanTask,
                     "provide positive pull_request_id and task_id; body string. Do not send null "
                     "or other fields. Text must not exceed 256 KiB; only a description can be "
                     "empty."),
            "task_id")),
        // The discovery tools of version 2 connections.
        discoveryRow("repository_get", true),
        discoveryRow("workspace_list", false),
        discoveryRow("repository_list", false),
        // The maintenance tools; their hints answer arguments the library refused.
        maintenanceRow("update_check", kReadHints, kEmptyObject),
        maintenanceRow("update_status", kLocalHints, kEmptyObject),
        maintenanceRow("update_apply", kDestructiveHints,
                       "Use only expected_version and expected_sha256 from update_check."),
        maintenanceRow("uninstall_preview", kLocalHints, kEmptyObject),
    };
  }();
  return table;
}

}  // namespace

// The span points into the static table, so a caller may keep it without copying the rows.
std::span<const mcpToolRow> mcpToolTable() {
  return agentToolRows();
}

// A linear scan with an exact, case-sensitive match. The pointer stays valid for the life of the
// table; an unknown name gives null, which the predicates below turn into false and callers have
// to test for.
const mcpToolRow* findMCPTool(std::string_view name) {
  for (const mcpToolRow& r : agentToolRows()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Lets other code refer to a tool by its part and not by its spelling: the role reviewRead gives
// "pr_review_read", so a renamed tool is changed in the table alone.
std::string_view mcpToolNamed(mcpToolRole role) {
  for (const mcpToolRow& r : agentToolRows()) {
    if (r.role == role) return r.name;
  }
  // Reached when a role was added without a row to play it. No return follows, so Defect must not
  // come back.
  Defect("no tool has the role " + std::to_string(static_cast<int>(role)));
}

// Joins the caller's description and input schema with the annotations of the row, so the hints a
// tool publishes cannot drift from the table.
mcp::Tool mcpToolOf(std::string_view name, std::string description, json::Value input) {
  const mcpToolRow* row = findMCPTool(name);
  // A tool defined without a row stops here, before the null pointer is read; the row has to be
  // added to the table first.
  if (row == nullptr) Defect("the tool " + std::string(name) + " has no row");
  mcp::Tool t;
  t.name = std::string(name);
  t.description = std::move(description);
  t.annotations = row->annotations;
  t.inputSchema = std::move(input);
  return t;
}

// True for the whole maintenance kind, so for uninstall_preview as well as the update tools; false
// for reads, writes and unknown names.
bool isMCPUpdateTool(std::string_view name) {
  const mcpToolRow* r = findMCPTool(name);
  return r != nullptr && r->kind == mcpToolKind::maintenance;
}

// True for rows built with recovery set, such as pr_get and pr_list; pr_review_read and
// pipeline_logs_read are built without it.
bool isMCPRecoveryStep(std::string_view name) {
  const mcpToolRow* r = findMCPTool(name);
  return r != nullptr && r->recoveryStep;
}

// Narrower than the pre-check below: pr_review_context and pr_review_read have the review
// deadline, but pr_diff_read has the call deadline and gives false.
bool isMCPReviewDeadlineTool(std::string_view name) {
  const mcpToolRow* r = findMCPTool(name);
  return r != nullptr && r->deadline == mcpDeadlineClass::review;
}

// True for all rows made by reviewRow, pr_diff_read included. A new review read built with plain
// readRow would give false here.
bool isMCPReviewPrecheckTool(std::string_view name) {
  const mcpToolRow* r = findMCPTool(name);
  return r != nullptr && r->reviewPrecheck;
}

// Reads, maintenance tools and unknown names all give "operational", so the answer does not prove
// that a tool is a write: pr_comment_create gives "collaborative-write", while pr_merge and pr_get
// both give "operational".
std::string_view mcpToolGrant(std::string_view name) {
  const mcpToolRow* r = findMCPTool(name);
  return r != nullptr && r->kind == mcpToolKind::write ? r->grant : kOperationalGrant;
}

// Empty both for an unknown name and for a row without a hint, such as pr_merge, so a caller
// cannot tell the two apart from this alone.
std::string_view mcpArgumentHint(std::string_view name) {
  const mcpToolRow* r = findMCPTool(name);
  return r != nullptr ? r->hint : std::string_view();
}

}  // namespace quinda::app
