// The pipeline operations that every pipeline command and the agent tools
// share, apart from any flag handling or prompt: the API path of a
// repository's Pipelines, the resolution of a run reference ("#" and a build
// number, or a run UUID), the one-line renderings of a run's state and
// target, and the flattening of a run target into query values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/json/value.hpp"
#include "internal/pipelinex/records.hpp"

namespace quinda::app {

// "/2.0/repositories/<workspace>/<repository>/pipelines[/<id>][/<segments...>]",
// each part escaped as one segment, for the session's per-call request
// repository when set, else its command context's. An empty id is left out,
// so the run list ends in "/pipelines".
Result<std::string> pipelineBase(const Session& session, std::string_view id,
                                 const std::vector<std::string>& segments = {});

// The build number of a "#N" reference: "#" and a decimal integer above 0
// ("#007" and "#+7" are 7); otherwise the field error "build-number".
Result<int64_t> pipelineBuildNumber(std::string_view reference);

// The run a reference names. "#N" is looked up in a bounded scan of the
// newest runs (20 pages, 1000 runs, 32 MiB, 120 s; the newest match wins):
// "pipeline_not_found" (exit 5) when the whole list was read, else
// "resolution_incomplete" (exit 8). Any other reference is a run UUID, asked
// for as written. The returned UUID is not compared with the reference.
// follow, when given, maps each next link of the scan to what is read in its
// place (bitbucket::PageOptions::Follow).
using pipelineLinkFollower = std::function<Result<std::string>(std::string_view link)>;
Result<pipelinex::Pipeline> resolvePipeline(const Context& ctx, const Session& session,
                                            std::string_view reference,
                                            const pipelineLinkFollower& follow = {});

// One value read with a GET of path, as Bitbucket sent it (object keys
// sorted; null for an empty answer); the client's error unchanged.
Result<json::Value> readPipelineValue(const Context& ctx, const Session& session,
                                      const std::string& path);

// The failure details of one test case at path (readPipelineValue).
Result<json::Value> getPipelineTestReason(const Context& ctx, const Session& session,
                                          const std::string& path);

// Bitbucket's run answer as published: unknown members dropped, the target
// and links with their object keys sorted.
Status decodePipeline(const json::Value& answer, pipelinex::Pipeline& out);

// Whether a run reference and a returned run UUID name the same run: both
// read as UUIDs (ParseUUID) to the same one.
bool sameRun(std::string_view reference, std::string_view uuid);

// "COMPLETED / SUCCESSFUL", "IN_PROGRESS / RUNNING", "COMPLETED / result
// unavailable", "state unavailable".
std::string pipelineState(const pipelinex::State& state);

// "branch main", "PR #42 (feature)", "commit <hash>", "target unavailable",
// each followed by " · custom <pattern>" for a custom selector.
std::string pipelineTarget(const json::Value& target);

// The run target as dotted query values ("target.ref_name", "target.selector.type"),
// one value per key, object keys in ascending byte order.
bitbucket::QueryValues flattenPipelineTarget(const json::Value& target);

}  // namespace quinda::app
