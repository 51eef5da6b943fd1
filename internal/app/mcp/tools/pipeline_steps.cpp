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

// Answers both a cursor that cannot be read and a readable one that belongs to another run or page
// size, since the remedy is the same: start again without it.
Error stepCursorMismatch() {
  return clierr::ToError(clierr::New(
      "invalid_continuation",
      "This step cursor does not match the Pipeline or page size. Restart pipeline_steps_list "
      "without cursor; then use its pipeline_uuid and next_cursor unchanged.",
      2));
}
// Handed to the shared page reader as a function, and also used by takeSteps when a step does not
// decode.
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
// Concerns the next link in Bitbucket's answer, whereas stepCursorMismatch concerns the cursor the
// caller sent.
Error stepContinuation() {
  return clierr::ToError(clierr::New(
      "invalid_upstream_continuation",
      "Bitbucket returned an inconsistent step continuation. No next page was read. The step "
      "list is unavailable; report this limitation.",
      7));
}
// A page of 25 steps can be retried with fewer, so the advice is a smaller page_size. At 1 there
// is nothing smaller to try, and the error says so instead of sending the caller round in circles.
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

// A repository named by the request takes precedence over the one in the session's context. The
// result refers into session and must not outlive it.
const std::string& addressedRepository(const Session& session) {
  return session.requestRepository.empty() ? session.Context.repository : session.requestRepository;
}

}  // namespace

// Reads both the caller's cursor and Bitbucket's next link. The query must have exactly two
// entries, so a URL with a third parameter beside page and pagelen is refused. When the URL is
// unreadable, at is empty and the check stops before touching parsed.
Result<stepCursor> parseStepCursor(std::string_view text) {
  auto parsed = readContinuationURL(text);
  auto at = parsed ? continuationPageOf(parsed->query, 100) : std::nullopt;
  if (!at || parsed->query.size() != 2) return Fail(stepCursorMismatch());
  return stepCursor{std::move(parsed->url), parsed->decodedPath, at->page, at->pageSize};
}

// Gives the path in decoded form, to compare with the decodedPath of a cursor, so that differing
// percent-encoding does not matter. The result is empty when the path cannot be built or
// validated.
std::string stepCursorPath(std::string_view repository, std::string_view pipelineUUID) {
  auto path = bitbucket::RepoPath(repository, {"pipelines", std::string(pipelineUUID), "steps"});
  if (!path) return "";
  auto decoded = security::ValidateAPIPath(*path, false);
  return decoded ? decoded->decoded_path : "";
}

namespace {

// One call of pipeline_steps_list: the reference and the page asked for,
// then the run they resolved to and the path of its steps.
struct stepListCall {
  // These are references to the arguments of mcpPipelineSteps, so the struct is valid only during
  // that call.
  const Context& ctx;
  const Session& session;
  const pipelineStepsInput& in;
  bool isUUID = false;
  // The normalised UUID the caller gave, or empty when the run was named by build number.
  std::string refUUID{};
  int64_t page = 1;
  // Stays 0 while no size is known; resolveRun turns that into the default before a page is read.
  int64_t pageSize = 0;
  // Set by resolveRun; readStepPage and takeNextLink depend on it.
  std::string runUUID{};
  // Set by readStepPage and reused by takeNextLink to build the next cursor.
  std::string path{};

  // A UUID, or "#" and a canonical positive 32-bit build number.
  Status readReference() {
    // The UUID is tried first. Otherwise the number after "#" must lie within the range, so "#12"
    // passes while "#0" and "#2147483648" do not; substr is reached only once the "#" is known to
    // be there.
    const std::optional<std::string> reference = ParseUUID(in.pipeline);
    isUUID = reference.has_value();
    refUUID = reference.value_or("");
    if (!isUUID && !(in.pipeline.starts_with('#') &&
                     canonicalDecimal(std::string_view(in.pipeline).substr(1), 1, 2147483647))) {
      return clierr::Fail(clierr::Field(
          "pipeline", "supply a Pipeline UUID or # followed by a positive build number"));
    }
    return {};
  }

  // The page size, then the cursor, which must name this run by its UUID
  // and keep the page size.
  Status readPaging() {
    // Zero passes because it stands for an omitted page_size.
    if (in.page_size < 0 || in.page_size > 100) {
      return clierr::Fail(clierr::Field("page_size", "choose 1..100 steps"));
    }
    pageSize = in.page_size;
    if (in.cursor.empty()) return {};
    auto cursor = parseStepCursor(in.cursor);
    if (!cursor) return Fail(cursor.error());
    // A cursor names its run by UUID, so a "#12" reference cannot be matched with it and is
    // refused before anything is looked up. With a cursor of 50 steps per page, page_size may be
    // omitted or 50, but 25 is refused because it would move the page bounds.
    if (!isUUID || cursor->decodedPath != stepCursorPath(addressedRepository(session), refUUID) ||
        (in.page_size != 0 && in.page_size != cursor->pageSize)) {
      return Fail(stepCursorMismatch());
    }
    page = cursor->page;
    pageSize = cursor->pageSize;
    return {};
  }

  // The run as Bitbucket resolves the reference as given, which must
  // answer with the UUID asked for.
  Status resolveRun(mcpPipelineStepsData& data) {
    // The run is looked up on continuation calls too, so the build number and state in each answer
    // come from this call.
    auto run = resolveCallPipeline(ctx, session, in.pipeline);
    if (!run) return Fail(run.error());
    // Applies on a first page without page_size; a cursor has already set the size.
    if (pageSize == 0) pageSize = 25;
    const std::optional<std::string> runID = ParseUUID(run->uuid);
    // The UUIDs are compared in normalised form, so a different spelling of the same one is not a
    // mismatch.
    if (!runID || run->build_number <= 0 || (isUUID && *runID != refUUID)) {
      return clierr::Fail(clierr::New("pipeline_identity_mismatch",
                                      "Bitbucket did not identify the requested Pipeline. Read it "
                                      "again with pipeline_get before continuing.",
                                      6));
    }
    // A caller who gave a build number gets the UUID back here, and needs it to continue with a
    // cursor.
    runUUID = *runID;
    data.pipeline_uuid = runUUID;
    data.build_number = run->build_number;
    data.state = run->state;
    return {};
  }

  // One page of the run's steps, within its pagination bounds.
  Result<upstreamPage> readStepPage() {
    // The path uses the resolved UUID even when the caller gave a build number, so the cursor
    // built from it names the run in the form readPaging requires.
    auto base = pipelineBase(session, runUUID, {"steps"});
    if (!base) return Fail(base.error());
    path = *base;
    bitbucket::Request req;
    req.Path = path;
    // The three error functions let the shared page reader fail with this tool's own codes and
    // advice.
    return readCountedPage(ctx, session, std::move(req), page, pageSize,
                           {stepTooLarge, unreadableStepPage, incompleteStepPage});
  }

  // The steps of the page, each with a UUID of its own.
  static Status takeSteps(const Value::Array& values, mcpPipelineStepsData& data) {
    // Holds normalised UUIDs, so the same step in two spellings still counts as repeated.
    std::set<std::string> seen;
    for (const Value& raw : values) {
      mcpPipelineStep step;
      json::DecodeOptions options;
      // Members of a step that mcpPipelineStep does not have are ignored instead of failing the
      // page.
      options.allow_unknown_fields = true;
      if (!json::Decode(raw, step, options)) return Fail(unreadableStepPage());
      std::optional<std::string> norm = ParseUUID(step.uuid);
      // insert reports false in second when the UUID was already seen. One bad step fails the
      // whole page, so the caller does not get a list with a silent gap.
      if (!norm || !seen.insert(*norm).second) {
        return clierr::Fail(clierr::New("invalid_step_page",
                                        "Bitbucket returned a missing or repeated step UUID. "
                                        "Restart pipeline_steps_list without cursor.",
                                        7));
      }
      // The step keeps its uuid as Bitbucket wrote it; the normalised form serves only the
      // comparison.
      data.items.push_back(std::move(step));
    }
    return {};
  }

  // The cursor of the next page, when Bitbucket's next link is the
  // following page of the same run and page size.
  Status takeNextLink(const std::string& nextLink, mcpPipelineStepsData& data) {
    // No next link means the last page, and data is left without a cursor.
    if (nextLink.empty()) return {};
    auto link = parseStepCursor(nextLink);
    // After page 2 with 25 steps, for example, the link must say page 3 and pagelen 25; anything
    // else could skip or repeat steps.
    if (!link || link->page != page + 1 || link->pageSize != pageSize) {
      return Fail(stepContinuation());
    }
    if (link->decodedPath != stepCursorPath(addressedRepository(session), runUUID)) {
      // Bitbucket may spell the repository by its names or its UUIDs.
      auto named =
          linkNamesRepository(ctx, session, link->decodedPath, {"pipelines", runUUID, "steps"},
                              ParseUUID(session.Context.repository_uuid).value_or(""));
      // A failed lookup keeps its own error, while a completed one that finds another repository
      // is reported as an inconsistent continuation.
      if (!named) return Fail(named.error());
      if (!*named) return Fail(stepContinuation());
    }
    data.has_more = true;
    // The cursor is built from this call's own path and numbers rather than copied from the link,
    // so it keeps one spelling of the repository even where Bitbucket used another.
    data.next_cursor = std::string(security::kAPIOrigin) + path + "?" +
                       bitbucket::EncodeQuery({{"page", {std::to_string(page + 1)}},
                                               {"pagelen", {std::to_string(pageSize)}}});
    return {};
  }
};

}  // namespace

// The order matters: readPaging needs the kind of reference, readStepPage needs the run's UUID and
// a page size that is no longer 0, and takeNextLink needs the path that was read. The caller's
// reference and cursor are checked before the run is resolved, and the first failure ends the
// call.
Result<json::Value> mcpPipelineSteps(const Context& ctx, const Session& session,
                                     const pipelineStepsInput& in) {
  stepListCall call{ctx, session, in};
  if (Status s = call.readReference(); !s) return Fail(s.error());
  if (Status s = call.readPaging(); !s) return Fail(s.error());
  mcpPipelineStepsData data;
  if (Status s = call.resolveRun(data); !s) return Fail(s.error());
  auto record = call.readStepPage();
  if (!record) return Fail(record.error());
  if (Status s = stepListCall::takeSteps(record->values, data); !s) return Fail(s.error());
  if (Status s = call.takeNextLink(record->next, data); !s) return Fail(s.error());
  // The whole answer within the list limit.
  Value env = mcpResultEnvelope(session.Context, json::Encode(data), mcpEnvelopeOrder::schemaFirst);
  // Measures the written envelope, with context and warnings, not just the steps. Nothing is
  // shortened to fit: a result over the limit becomes an error chosen by the page size in use.
  if (json::Write(env).size() > kMCPListResultBytes) return Fail(stepTooLarge(call.pageSize));
  return env;
}

// The longest reference is a braced UUID, 36 characters and two braces, hence maxLength 38. The
// bounds of page_size are checked again in readPaging, so the two must change together.
json::Value pipelineStepsInputSchema() {
  return *json::Parse(
      R"({"type":"object","additionalProperties":false,"required":["pipeline"],"properties":{)"
      R"("pipeline":{"type":"string","minLength":1,"maxLength":38,"description":"Pipeline UUID or #build-number. Use the returned UUID when continuing a page."},)"
      R"("page_size":{"type":"integer","minimum":1,"maximum":100,"description":"Steps per page, 1..100; 25 at first, and unchanged when omitted with a cursor."},)"
      R"("cursor":{"type":"string","minLength":1,"maxLength":4096,"description":"Copy next_cursor unchanged. It belongs to one repository, Pipeline and page size."}}})");
}

json::Value pipelineStepsOutputSchema() {
  // listObject closes the object and requires all four members. The schema of data is derived from
  // mcpPipelineStepsData, the same type that is encoded into the result.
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
  // The tool is moved into the registration, so its output schema has to be set before this point.
  addMCPTool<pipelineStepsInput>(
      server, conn, std::move(t),
      [](const Context& ctx, Session& session, const mcp::CallToolRequest&,
         const pipelineStepsInput& in) -> Result<mcp::ToolReply> {
        // Errors pass through unchanged, so the codes and restart advice above are what the
        // wrapper receives.
        auto env = mcpPipelineSteps(ctx, session, in);
        if (!env) return Fail(env.error());
        mcp::ToolReply r;
        r.output = std::move(*env);
        return r;
      });
}

}  // namespace quinda::app
