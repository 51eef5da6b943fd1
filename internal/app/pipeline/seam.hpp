// Stand-ins for the shared workflow frame (session providers, the human or
// enveloped result, the lost-answer filter) until the shared versions land
// in shell/ and session/; same names and signatures, so swapping them is an
// include change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

using sessionProvider = std::function<Result<Session>(const Context&)>;

// A write session that requires a repository, default options.
sessionProvider authoringSession(App& app, sessionOpener open);

// Human modes: Repository, Login, Repository ID, an empty line, the sanitised
// text and "Use --output json for all fields."; otherwise the envelope.
Status workflowResult(App& app, std::string_view command, const model::Context& context,
                      json::Value data, const std::string& text);

// An "outcome_unknown" record whose chain holds a cancellation or deadline,
// copied without its cause; anything else unchanged.
Error workflowMutationError(const Error& err);

// The first error record of err copied, so its lists may be replaced.
std::shared_ptr<clierr::Error> copyRecord(const Error& err);

}  // namespace quinda::app
