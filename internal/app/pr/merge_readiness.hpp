// What decides whether a pull request may be merged now, and the guarded
// merge request itself: shared by `pr merge` and the agent server's merge
// tool, which each run their own expectation checks and confirmation in
// between. None of these operations prints or asks anything.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/json/value.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

// The pull request as read and its merge readiness record (an object with
// its keys sorted; "ready" is the merge gate).
struct mergeReadiness {
  prx::PullRequest pullRequest;
  json::Value readiness;
};

// Reads the pull request, its tasks, its build statuses, its conflicts and
// the repository's branch restrictions, in that order, and condenses them.
// A conflicts or branch-restriction read that fails (other than by the
// context ending) leaves the record incomplete instead of failing.
Result<mergeReadiness> mergePreflight(const Context& ctx, const Session& session,
                                      std::string_view id);

// True when the conflicts answer says there are conflicts.
bool hasConflicts(const json::Value& conflicts);

// The merge answer: the response and the pull request it carried (empty for
// a queued merge, status 202, or an empty answer).
struct mergeSubmission {
  bitbucket::Response response;
  prx::PullRequest pullRequest;
};

// POSTs the merge once (a mutation: never repeated). An answer that is not a
// pull request gives "mutation_response_invalid" (exit 11, outcome "partial").
Result<mergeSubmission> submitMerge(const Context& ctx, const bitbucket::Client& client,
                                    const std::string& path, const json::Value& body);

// What the last read before a merge must still show.
struct mergeGuard {
  // The heads the caller checked (and, for a person, confirmed).
  std::string sourceHead;
  std::string destinationHead;
  // Also refuse a pull request that is no longer open ("pull_request_not_open",
  // exit 6), as `pr merge` does.
  bool requireOpen = false;
  // A context that ended after the last read ends the merge with its own
  // error before the request is made, as `pr merge` does; otherwise the client
  // reports it as a request not sent.
  bool endedBeforeSend = false;
};

// The merge, sent only for the version the caller checked: the merge request
// itself is not tied to the heads, so the pull request is read once more
// right before it, and a read that shows other heads sends nothing
// ("head_changed_before_merge", exit 6). Then submitMerge sends body once.
// Failures of the read and of the merge come back unchanged.
Result<mergeSubmission> guardedMerge(const Context& ctx, const Session& session,
                                     std::string_view id, const mergeGuard& guard,
                                     const json::Value& body);

}  // namespace quinda::app
