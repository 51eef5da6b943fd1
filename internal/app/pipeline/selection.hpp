// How a pipeline command finds the run and step it works on: the argument
// rule every pipeline command shares, the picker of runs, steps and branches
// for a person at the terminal, and its two front ends that end in a checked
// run record or a step UUID.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/session/session.hpp"
#include "internal/app/session/write_session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/pipelinex/records.hpp"

namespace quinda::app {

// The positional arguments of a command that names a run (required 1) or a
// run and a step (required 2): fewer only when interactive, never more
// ("invalid_arguments"); none blank; a "#" reference a positive build number.
Status pipelineArguments(const std::vector<std::string>& args, std::size_t required,
                         bool interactive);

// Offers one page of at most 8 entries of kind "run", "step" or "branch" at
// a time (up to 20 pages and 32 MiB of pages, with a "Next page" entry while
// more exist) and gives the Value of the entry chosen: a run or step UUID, or
// a branch name.
Result<std::string> pickPipelineValue(App& app, const Context& ctx, const Session& session,
                                      std::string_view kind, const std::string& path,
                                      const bitbucket::QueryValues& query);

// The run a command works on: the first argument, else one picked from the
// newest runs. A resolution error carries the `pipeline list` reconciliation;
// a record without UUID is "invalid_pipeline"; a UUID reference must come
// back as the same run ("pipeline_identity_mismatch").
Result<pipelinex::Pipeline> selectedPipeline(App& app, const Context& ctx, const Session& session,
                                             const std::vector<std::string>& args);

// A session from open and the run the arguments name (selectedPipeline).
struct openedPipeline {
  Session session;
  pipelinex::Pipeline run;
};
Result<openedPipeline> openSelectedPipeline(App& app, const sessionProvider& open,
                                            const Context& ctx,
                                            const std::vector<std::string>& args);

// The step: the second argument when both were given, else one picked from
// the run's steps after the run line "Run #N: <state> (<uuid>)" on standard
// error.
Result<std::string> selectedPipelineStep(App& app, const Context& ctx, const Session& session,
                                         const std::vector<std::string>& args,
                                         const pipelinex::Pipeline& run);

}  // namespace quinda::app
