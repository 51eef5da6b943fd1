// The pull-request side of the guarded-mutation frame that review decisions
// and merges run in: the pull-request number, the expectation flags, the
// picker of open pull requests, the read and the checks of the version to
// act on, the previews, the read command a result or a failure names, and the
// recovery of a failed mutation. The parts other groups share (confirmation,
// result, the outcome-keeping error filter) are in shell/workflow.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/session/session.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

// The picker's page size, its page limit and its byte budget over all pages.
inline constexpr int kPickerPageSize = 8;
inline constexpr int kPickerMaxPages = 20;
inline constexpr std::int64_t kPickerByteBudget = 33554432;

// The five lines that tell how to read the current commit hashes and the
// repository UUID, joined by line feeds.
std::string currentValuesGuidance();
// The guidance after an empty line, for a long help text.
std::string currentValuesHelp();
// What a command was given that names the pull request it works on: the
// number in canonical decimal, --repo and --profile; each empty when absent.
struct givenPR {
  std::string id, repository, profile;
};

// The sentence, a line feed and the guidance with every line indented by two
// spaces, for an error message. Its read command names the pull request,
// repository and login the command was given, so that it works when pasted;
// placeholders stand only for what was not given.
std::string currentValuesError(const std::string& sentence, const givenPR& given);

// The pull-request number in canonical decimal ("042" gives "42"), or the
// empty text when no argument was given and the picker may choose.
Result<std::string> workflowID(const std::vector<std::string>& args, bool pickerAllowed);

// Refuses the first of the named options that was given with a blank value.
Status workflowExpectations(const cli::Command& cmd, const std::vector<std::string>& names);

// Lets the person choose one open pull request of the context's repository,
// newest update first, eight a page with a "Next page" row, at most 20 pages.
Result<std::string> pickWorkflowPR(App& app, const Context& ctx, const Session& session,
                                   const std::string& verb);

// GET of the pull request.
Result<prx::PullRequest> workflowPR(const Context& ctx, const Session& session,
                                    std::string_view id);

// The record names the pull request id, carries both commit hashes and is
// "OPEN"; else "invalid_pull_request" (7) or "pull_request_not_open" (6).
Status validateWorkflowSnapshot(std::string_view id, const prx::PullRequest& pr);

// The nine lines of the version about to be acted on.
std::string workflowPreview(const std::string& heading, const model::Context& context,
                            const prx::PullRequest& pr);

// The workflow preview, a line each for the checks and the tasks of the pull
// request (one page of each), and the reminder that a decision merges nothing.
Result<std::string> reviewPreview(const Context& ctx, const Session& session, std::string_view id,
                                  const std::string& heading, const prx::PullRequest& pr);

// Five lines of the merge readiness record.
std::string mergeChecksText(const json::Value& readiness);

// "quinda pr <words> --repo '<repository>'" and " --profile '<login>'" when
// the context names one, quoted for a POSIX shell.
std::string workflowPRReadCommand(const model::Context& context,
                                  const std::vector<std::string>& words);

// workflowMutationError, then an outcome-unknown or partial record gets the
// one read command `pr view <id>` as its reconciliation.
Error workflowRecovery(const model::Context& context, std::string_view id, const Error& err);

}  // namespace quinda::app
