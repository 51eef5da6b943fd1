// Review submission: the checks of a quinda.review-submission.v1 record, the
// line map of a unified diff that anchors are checked against, the inline
// findings, summary and decision published one by one in that order, the
// review receipt, and the read commands that tell what a failed publication
// left behind. Shared by `pr review submit` and the agent server's review
// submission tool; nothing here reads flags or prints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

inline constexpr std::size_t kMaxSummaryBytes = 524288;
inline constexpr std::size_t kMaxFindingBytes = 262144;
inline constexpr std::size_t kMaxSubmissionBytes = 1048576;

// The field error of the first rule the record breaks, in a fixed order.
Status validateSubmission(const prx::ReviewSubmission& submission);

// For each file path of a diff, the line numbers it shows on each side:
// lines["f.txt"]["destination"] holds the added and context lines as
// numbered after the change, ["source"] the removed and context lines as
// numbered before it.
using diffLines = std::map<std::string, std::map<std::string, std::set<int64_t>>>;
// Never fails; text that is not a diff gives an empty or partial map.
diffLines parseDiffLineMap(std::string_view diff);

// Every finding's path must be one the diffstat names and every line it
// covers must be in the map for its side; else the field error for "anchor".
Status checkAnchors(const std::vector<prx::Finding>& findings, const diffLines& lines,
                    const std::set<std::string>& paths);

// The three entries that tell what a failed publication left behind: the
// `pr comment list` and `pr view` read commands and the advice to check the
// first pending item before trying it again.
std::vector<std::string> reviewRecoveryCommands(const model::Context& context, std::string_view id);

// The publication items in order: "inline:<client_id>" per finding, then
// "summary" when there is one, then "decision" unless it is "commented".
std::vector<std::string> publicationItems(const prx::ReviewSubmission& submission);

// What a publication did: the items published, the remote comment ids, and
// when a request failed, its error and the items from the failed one on.
struct reviewPublication {
  std::vector<std::string> completed;
  std::vector<std::string> pending;
  std::vector<json::Value> remoteIds;
  Error failure;
};

// Publishes the items in order, each request sent once; the first failure
// stops it. id is the pull request as the caller names it in paths.
reviewPublication publishReview(const Context& ctx, const Session& session, std::string_view id,
                                const prx::ReviewSubmission& submission);

// The review receipt "quinda.review-receipt.v1": with a snapshot after a
// complete publication ("confirmed"), else "partial" with the reconciliation.
json::Value reviewReceipt(const reviewPublication& publication,
                          const std::optional<prx::ReviewSnapshot>& snapshot,
                          const std::vector<std::string>& reconciliation);

// The error of a partial publication: "partial_mutation" (exit 11, outcome
// "partial") with the reconciliation.
Error reviewPartialError(const std::vector<std::string>& reconciliation);

}  // namespace quinda::app
