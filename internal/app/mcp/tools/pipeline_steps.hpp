// pipeline_steps_list: one checked page of the steps of one pipeline run,
// without logs or scripts, continued with a cursor bound to one repository,
// one run and one page size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/connection.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/mcp/server.hpp"
#include "internal/pipelinex/records.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::app {

// One step as the tool returns it.
struct mcpPipelineStep {
  std::string uuid;
  std::string name;
  pipelinex::State state;
  std::string started_on;
  std::string completed_on;
  std::optional<int64_t> duration_in_seconds;
  static constexpr auto json_fields() {
    using S = mcpPipelineStep;
    return json::Fields(
        json::Field("uuid", &S::uuid), json::Field("name", &S::name),
        json::Field("state", &S::state),
        json::Field("started_on", &S::started_on, json::kOmitEmpty),
        json::Field("completed_on", &S::completed_on, json::kOmitEmpty),
        json::Field("duration_in_seconds", &S::duration_in_seconds, json::kOmitEmpty));
  }
};

// The data of one steps page.
struct mcpPipelineStepsData {
  std::string pipeline_uuid;
  int64_t build_number = 0;
  pipelinex::State state;
  std::vector<mcpPipelineStep> items;
  bool has_more = false;
  std::optional<std::string> next_cursor;
  static constexpr auto json_fields() {
    using D = mcpPipelineStepsData;
    return json::Fields(json::Field("pipeline_uuid", &D::pipeline_uuid),
                        json::Field("build_number", &D::build_number),
                        json::Field("state", &D::state), json::Field("items", &D::items),
                        json::Field("has_more", &D::has_more),
                        json::Field("next_cursor", &D::next_cursor));
  }
};

// A step cursor or next link taken apart.
struct stepCursor {
  security::URLRef url;
  std::string decodedPath;
  int64_t page = 0;
  int64_t pageSize = 0;
};
// The pinned API origin, at most 4096 characters, no fragment, an API path
// and exactly page (2..2147483646) and pagelen (1..100), both canonical.
Result<stepCursor> parseStepCursor(std::string_view text);

// The decoded steps path of the run in repository ("workspace/repository").
std::string stepCursorPath(std::string_view repository, std::string_view pipelineUUID);

// One call of the tool.
Result<json::Value> mcpPipelineSteps(const Context& ctx, const Session& session,
                                     const pipelineStepsInput& in);

// The tool's input schema and its output schema.
json::Value pipelineStepsInputSchema();
json::Value pipelineStepsOutputSchema();

// Registers pipeline_steps_list.
void addMCPPipelineSteps(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn);

}  // namespace quinda::app
