// The pipeline steps list tool.
#include "internal/app/mcp/tools/pipeline_steps.hpp"

#include <set>

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/mcp/tools/list_pages.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/write.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {

namespace {

using json::Value;

Error stepCursorMismatch() {
  return clierr::ToError(clierr::New(
      "invalid_continuation",
      "This step cursor does not match the Pipeline or page size. Restart pipeline_steps_list "
      "without cursor; then use its pipeline_uuid and next_cursor unchanged.",
      2));
}
Error unreadableStepPage() {
  return clierr::ToError(clierr::New(
      "invalid_step_page",
      "Bitbucket returned an unreadable step page. Restart pipeline_steps_list without cursor.",
      7));
}
Error incompleteStepPage() {
  return clierr::ToError(clierr::New(
      "incomplete_step_page",
      "Bitbucket's step page does not match its pagination bounds. No entries were discarded; "
      "restart pipeline_steps_list with a smaller page_size.",
      7));
}
Error stepContinuation() {
  return clierr::ToError(clierr::New(
      "invalid_upstream_continuation",
      "Bitbucket returned an inconsistent step continuation. No next page was read. The step "
      "list is unavailable; report this limitation.",
      7));
}
Error stepTooLarge(int64_t pageSize) {
  if (pageSize == 1) {
    return clierr::ToError(clierr::New(
        "step_item_too_large",
        "A single step exceeds the MCP step-list limit. Its details are unavailable through this "
        "tool; report the limitation rather than skipping it.",
        7));
  }
  return clierr::ToError(clierr::New(
      "step_page_too_large",
      "The step page exceeds the MCP limit. Restart pipeline_steps_list without cursor and use a "
      "smaller page_size; no entries were discarded.",
      7));
}

const std::string& addressedRepository(const Session& session) {
  return session.requestRepository.empty() ? session.Context.repository : session.requestRepository;
}

}  // namespace

Result<stepCursor> parseStepCursor(std::string_view text) {
  auto parsed = readContinuationURL(text);
  auto at = parsed ? continuationPageOf(parsed->query, 100) : std::nullopt;
  if (!at || parsed->query.size() != 2) return Fail(stepCursorMismatch());
  return stepCursor{std::move(parsed->url), parsed->decodedPath, at->page, at->pageSize};
}

std::string stepCursorPath(std::string_view repository, std::string_view pipelineUUID) {
  auto path = bitbucket::RepoPath(repository, {"pipelines", std::string(pipelineUUID), "steps"});
  if (!path) return "";
  auto decoded = security::ValidateAPIPath(*path, false);
  return decoded ? decoded->decoded_path : "";
}

Result<json::Value> mcpPipelineSteps(const Context& ctx, const Session& session,
                                     const pipelineStepsInput& in) {
  // 1. The reference: a UUID, or "#" and a canonical positive 32-bit build number.
  const std::optional<std::string> reference = ParseUUID(in.pipeline);
  const bool isUUID = reference.has_value();
  const std::string refUUID = reference.value_or("");
  if (!isUUID && !(in.pipeline.starts_with('#') &&
                   canonicalDecimal(std::string_view(in.pipeline).substr(1), 1, 2147483647))) {
    return clierr::Fail(clierr::Field(
        "pipeline", "supply a Pipeline UUID or # followed by a positive build number"));
  }
  // 2. Page size.
  if (in.page_size < 0 || in.page_size > 100) {
    return clierr::Fail(clierr::Field("page_size", "choose 1..100 steps"));
  }
  // 3. The cursor.
  int64_t page = 1;
  int64_t pageSize = in.page_size;
  if (!in.cursor.empty()) {
    auto cursor = parseStepCursor(in.cursor);
    if (!cursor) return Fail(cursor.error());
    if (!isUUID || cursor->decodedPath != stepCursorPath(addressedRepository(session), refUUID) ||
        (in.page_size != 0 && in.page_size != cursor->pageSize)) {
      return Fail(stepCursorMismatch());
    }
    page = cursor->page;
    pageSize = cursor->pageSize;
  }
  // 4. Resolution, with the reference as given.
  auto run = resolveCallPipeline(ctx, session, in.pipeline);
  if (!run) return Fail(run.error());
  if (pageSize == 0) pageSize = 25;
  // 5. Identity.
  const std::optional<std::string> runID = ParseUUID(run->uuid);
  if (!runID || run->build_number <= 0 || (isUUID && *runID != refUUID)) {
    return clierr::Fail(clierr::New("pipeline_identity_mismatch",
                                    "Bitbucket did not identify the requested Pipeline. Read it "
                                    "again with pipeline_get before continuing.",
                                    6));
  }
  const std::string& runUUID = *runID;
  // 6. One page.
  auto path = pipelineBase(session, runUUID, {"steps"});
  if (!path) return Fail(path.error());
  bitbucket::Request req;
  req.Path = *path;
  req.Query = {{"page", {std::to_string(page)}}, {"pagelen", {std::to_string(pageSize)}}};
  req.MaxBytes = kMCPListUpstreamBytes;
  auto resp = session.Client->Do(ctx, req);
  if (!resp && responseTooLarge(resp.error())) return Fail(stepTooLarge(pageSize));
  if (!resp) return Fail(resp.error());
  // 7. The page record.
  auto record = readUpstreamPage(resp->Body);
  const pageBoundFault fault =
      record ? checkPageBounds(*record, page, pageSize, kCountedPageBounds) : pageBoundFault::none;
  if (!record || fault == pageBoundFault::otherPage) return Fail(unreadableStepPage());
  if (fault == pageBoundFault::outOfBounds) return Fail(incompleteStepPage());
  const std::string& nextLink = record->next;
  // 8. Steps.
  mcpPipelineStepsData data;
  data.pipeline_uuid = runUUID;
  data.build_number = run->build_number;
  data.state = run->state;
  std::set<std::string> seen;
  for (const Value& raw : record->values) {
    mcpPipelineStep step;
    json::DecodeOptions options;
    options.allow_unknown_fields = true;
    if (!json::Decode(raw, step, options)) return Fail(unreadableStepPage());
    std::optional<std::string> norm = ParseUUID(step.uuid);
    if (!norm || !seen.insert(*norm).second) {
      return clierr::Fail(clierr::New("invalid_step_page",
                                      "Bitbucket returned a missing or repeated step UUID. "
                                      "Restart pipeline_steps_list without cursor.",
                                      7));
    }
    data.items.push_back(std::move(step));
  }
  // 9. The next page.
  if (!nextLink.empty()) {
    auto link = parseStepCursor(nextLink);
    if (!link || link->page != page + 1 || link->pageSize != pageSize) {
      return Fail(stepContinuation());
    }
    if (link->decodedPath != stepCursorPath(addressedRepository(session), runUUID)) {
      // Bitbucket may spell the repository by its names or its UUIDs.
      auto named =
          linkNamesRepository(ctx, session, link->decodedPath, {"pipelines", runUUID, "steps"},
                              ParseUUID(session.Context.repository_uuid).value_or(""));
      if (!named) return Fail(named.error());
      if (!*named) return Fail(stepContinuation());
    }
    data.has_more = true;
    data.next_cursor = std::string(security::kAPIOrigin) + *path + "?" +
                       bitbucket::EncodeQuery({{"page", {std::to_string(page + 1)}},
                                               {"pagelen", {std::to_string(pageSize)}}});
  }
  // 10. Size.
  Value env = mcpResultEnvelope(session.Context, json::Encode(data), mcpEnvelopeOrder::schemaFirst);
  if (json::Write(env).size() > kMCPListResultBytes) return Fail(stepTooLarge(pageSize));
  return env;
}

json::Value pipelineStepsInputSchema() {
  return *json::Parse(
      R"({"type":"object","additionalProperties":false,"required":["pipeline"],"properties":{)"
      R"("pipeline":{"type":"string","minLength":1,"maxLength":38,"description":"Pipeline UUID or #build-number. Use the returned UUID when continuing a page."},)"
      R"("page_size":{"type":"integer","minimum":1,"maximum":100,"description":"Steps per page, 1..100; 25 at first, and unchanged when omitted with a cursor."},)"
      R"("cursor":{"type":"string","minLength":1,"maxLength":4096,"description":"Copy next_cursor unchanged. It belongs to one repository, Pipeline and page size."}}})");
}

json::Value pipelineStepsOutputSchema() {
  return listObject(
      {{"schema_version", Value::MakeObject({{"type", Value::String("string")},
                                             {"const", Value::String(kMCPResultSchema)}})},
       {"context", mcpContextSchema(false)},
       {"data", mcp::SchemaFor<mcpPipelineStepsData>()},
       {"warnings",
        Value::MakeObject({{"type", Value::String("array")},
                           {"items", Value::MakeObject({{"type", Value::String("string")}})}})}});
}

void addMCPPipelineSteps(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn) {
  mcp::Tool t = mcpToolOf(
      "pipeline_steps_list",
      "Find a Pipeline's steps, including UUIDs, names, states and timings, without logs or "
      "scripts. One page: 25 steps by default, at most 100 and 256 KiB. For the next page, pass "
      "returned pipeline_uuid as pipeline and next_cursor as cursor; omit page_size to keep it "
      "unchanged. Empty steps do not mean the run passed. Use pipeline_logs_read for the relevant "
      "step, not a rerun.",
      pipelineStepsInputSchema());
  // Version 2 calls return a free value through the targeted wrapper, which
  // declares no output schema for it.
  if (!conn->targets) t.outputSchema = mcpDeclaredOutputSchema(pipelineStepsOutputSchema());
  addMCPTool<pipelineStepsInput>(
      server, conn, std::move(t),
      [](const Context& ctx, Session& session, const mcp::CallToolRequest&,
         const pipelineStepsInput& in) -> Result<mcp::ToolReply> {
        auto env = mcpPipelineSteps(ctx, session, in);
        if (!env) return Fail(env.error());
        mcp::ToolReply r;
        r.output = std::move(*env);
        return r;
      });
}

}  // namespace quinda::app
