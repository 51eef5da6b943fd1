/*
 * Gathers what Bitbucket says about one pull request into a readiness record, and sends a merge
 * only after a fresh read still matches what the caller checked. mergePreflight runs its reads one
 * after another through preflightReads, whose shared complete flag remembers every gap they
 * report, then turns the answers into counts and a single ready value. guardedMerge does not look
 * at that record: the caller has to check ready first and pass the heads it checked in the guard.
 * submitMerge is the last step and separates a request that failed from an accepted one whose
 * answer could not be decoded.
 */
#include "internal/app/pr/merge_readiness.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/workflow.hpp"
#include "internal/base/ascii.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

// The walks of the preflight: at most 20 pages, 1000 items, 32 MiB and 120 s each.
bitbucket::PageOptions preflightBounds() {
  // Each walk gets its own copy, so the limits are not a shared budget: the three walks of one
  // preflight may together take 60 pages and 360 seconds.
  bitbucket::PageOptions bounds;
  bounds.MaxPages = 20;
  bounds.MaxItems = 1000;
  bounds.MaxBytes = 33554432;
  bounds.Timeout = std::chrono::seconds(120);
  return bounds;
}

// The item's state text, or empty when it has none.
std::string itemState(const json::Value& item) {
  // Find is reached only for objects. Callers read the empty result differently: unresolvedTasks
  // counts such an item, failingStatuses does not.
  const json::Value* state = item.IsObject() ? item.Find("state") : nullptr;
  return state != nullptr && state->IsString() ? std::string(state->Str()) : std::string();
}

// Sorting makes the key order independent of the order in which members are listed. In
// mergePreflight, branch_restrictions is listed seventh but comes out first.
json::Value objectOf(std::vector<std::pair<std::string, json::Value>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return json::Value::MakeObject(std::move(members));
}

// The reads of one preflight after the pull request's own; whether every
// one of them was read whole.
struct preflightReads {
  // Context, session and id are borrowed, so this object must not outlive the call that made it.
  const Context& ctx;
  const Session& session;
  std::string_view id;
  // Starts true and is only ever cleared, so one gap in any read keeps the gate closed whatever
  // the later reads return.
  bool complete = true;

  Status walk(const std::string& path, bitbucket::PageResult& read) {
    Status s = session.Client->Paginate(ctx, path, nullptr, preflightBounds(), read);
    // Hitting a bound is not an error: the items read so far are kept and still counted, but the
    // record can no longer be ready.
    if (s && read.Truncated) complete = false;
    return s;
  }

  Status walkTasksAndStatuses(bitbucket::PageResult& tasks, bitbucket::PageResult& statuses) {
    // The pairs carry pointers, so copying them in the loop still fills the caller's results.
    // Unlike the two reads below, any failure here ends the preflight, because the counts depend
    // on both lists.
    for (auto [segment, read] : {std::pair{"tasks", &tasks}, std::pair{"statuses", &statuses}}) {
      auto path = prBase(session, id, {segment});
      if (!path) return Fail(path.error());
      if (Status s = walk(*path, *read); !s) return Fail(s.error());
    }
    return {};
  }

  // The conflicts as Bitbucket gave them; null when none could be read.
  Result<json::Value> conflicts() {
    json::Value conflicts;
    auto path = prBase(session, id, {"conflicts"});
    if (!path) return Fail(path.error());
    bitbucket::Request req;
    req.Method = "GET";
    req.Path = *path;
    auto answer = session.Client->ReadWithRedirects(ctx, req);
    if (!answer) {
      // An ended context must stop the preflight. Any other failure leaves the conflicts null,
      // which hasConflicts takes as none, so clearing complete is what keeps the gate closed.
      if (IsStop(answer.error())) return Fail(answer.error());
      complete = false;
    } else if (!answer->Body.empty()) {
      auto v = json::Parse(answer->Body, bitbucket::AnswerParseOptions());
      if (v) conflicts = std::move(*v);
    }
    return conflicts;
  }

  // The repository's branch restrictions, and whether the login may read
  // them; an empty list when it may not.
  Status restrictions(json::Value& restrictions, bool& restrictionsRead) {
    auto path = bitbucket::RepoPath(session.repositoryPath(), {"branch-restrictions"});
    if (!path) return Fail(path.error());
    bitbucket::PageResult read;
    Status s = walk(*path, read);
    if (!s) {
      // As with conflicts, only a stop is passed on; otherwise the caller's empty list and false
      // flag stay as they were.
      if (IsStop(s.error())) return Fail(s.error());
      complete = false;
      return {};
    }
    auto items = rawItems(read.Values);
    if (items) {
      restrictions = json::Value::MakeArray(std::move(*items));
      // Set only once the items are usable. A truncated walk still gets here, giving a partial
      // list marked as read in a record that is not complete.
      restrictionsRead = true;
    } else {
      complete = false;
    }
    return {};
  }
};

int64_t unresolvedTasks(const bitbucket::PageResult& tasks) {
  int64_t unresolved = 0;
  for (const std::string& raw : tasks.Values) {
    auto v = json::Parse(raw, bitbucket::AnswerParseOptions());
    // An item that does not parse or has no state counts as unresolved, so doubt closes the gate.
    // States "RESOLVED", "resolved" and "OPEN" plus one item without a state give 2.
    if (!ascii::EqualFold(v ? itemState(*v) : std::string(), "RESOLVED")) ++unresolved;
  }
  return unresolved;
}

// The statuses with a state other than SUCCESSFUL.
int64_t failingStatuses(const bitbucket::PageResult& statuses) {
  int64_t failing = 0;
  for (const std::string& raw : statuses.Values) {
    auto v = json::Parse(raw, bitbucket::AnswerParseOptions());
    std::string state = v ? itemState(*v) : std::string();
    // A build still running counts too, since its state is not SUCCESSFUL: "SUCCESSFUL",
    // "INPROGRESS" and "FAILED" give 2.
    if (!state.empty() && !ascii::EqualFold(state, "SUCCESSFUL")) ++failing;
  }
  return failing;
}

}  // namespace

bool hasConflicts(const json::Value& conflicts) {
  switch (conflicts.kind()) {
    case json::Kind::Null:
      return false;
    case json::Kind::Array:
      return !conflicts.Items().empty();
    case json::Kind::Object:
      // The first of these keys that holds an array decides alone, so {"values": []} means no
      // conflicts although the object has a member. Without such an array, any member counts as a
      // conflict.
      for (const char* key : {"values", "conflicts"}) {
        const json::Value* member = conflicts.Find(key);
        if (member != nullptr && member->IsArray()) return !member->Items().empty();
      }
      return !conflicts.Members().empty();
    default:
      // A bare string, number or boolean is no known shape for an empty answer, so it counts as a
      // conflict.
      return true;
  }
}

Result<mergeReadiness> mergePreflight(const Context& ctx, const Session& session,
                                      std::string_view id) {
  mergeReadiness out;
  auto prPath = prBase(session, id);
  if (!prPath) return Fail(prPath.error());
  auto resp = session.Client->JSON(ctx, "GET", *prPath, {}, false, std::nullopt,
                                   bitbucket::Into(out.pullRequest));
  if (!resp) return Fail(resp.error());

  preflightReads reads{ctx, session, id};
  bitbucket::PageResult tasks, statuses;
  if (Status s = reads.walkTasksAndStatuses(tasks, statuses); !s) return Fail(s.error());
  auto read = reads.conflicts();
  if (!read) return Fail(read.error());
  json::Value conflicts = std::move(*read);
  json::Value restrictions = json::Value::MakeArray();
  bool restrictionsRead = false;
  if (Status s = reads.restrictions(restrictions, restrictionsRead); !s) return Fail(s.error());

  const int64_t unresolved = unresolvedTasks(tasks);
  const int64_t failing = failingStatuses(statuses);
  // Taken after the restrictions read, the last one that can clear the flag.
  const bool complete = reads.complete;
  const bool conflicted = hasConflicts(conflicts);
  // The content of the branch restrictions does not enter here; they matter only through complete.
  // With everything read, no conflicts, no open tasks and one failing build, ready is false.
  const bool ready = complete && unresolved == 0 && !conflicted && failing == 0;
  out.readiness = objectOf({
      {"observable_state", json::Value::String(out.pullRequest.state)},
      {"conflicts", std::move(conflicts)},
      {"has_conflicts", json::Value::Bool(conflicted)},
      {"unresolved_tasks", json::Value::Int(unresolved)},
      {"statuses_count", json::Value::Int(static_cast<int64_t>(statuses.Values.size()))},
      {"non_successful_statuses", json::Value::Int(failing)},
      {"branch_restrictions", std::move(restrictions)},
      {"branch_restrictions_authorized", json::Value::Bool(restrictionsRead)},
      {"readiness", json::Value::MakeObject({{"complete", json::Value::Bool(complete)}})},
      {"ready", json::Value::Bool(ready)},
  });
  return out;
}

Result<mergeSubmission> submitMerge(const Context& ctx, const bitbucket::Client& client,
                                    const std::string& path, const json::Value& body) {
  // The empty decoder leaves the body undecoded, so an error here concerns the request itself and
  // a bad body is handled separately below.
  auto resp = client.JSON(ctx, "POST", path, {}, true, body, bitbucket::Decoder());
  if (!resp) return Fail(resp.error());
  mergeSubmission out;
  out.response = std::move(*resp);
  if (out.response.Status == 202 || out.response.Body.empty()) return out;
  Status decoded = [&]() -> Status {
    auto v = json::Parse(out.response.Body, bitbucket::AnswerParseOptions());
    if (!v) return Fail(v.error());
    return bitbucket::Into(out.pullRequest)(*v);
  }();
  if (decoded) return out;
  // Bitbucket has already accepted the merge at this point, so a plain decoding error could invite
  // a second submission. The commands keep placeholders because this function gets a path, not the
  // number or repository.
  auto rec = clierr::Wrap("mutation_response_invalid",
                          "Bitbucket confirmed the mutation but its response could not be decoded",
                          11, decoded.error());
  rec->HTTPStatus = out.response.Status;
  rec->Outcome = std::string(clierr::OutcomePartial);
  rec->Reconciliation = {"quinda pr view <id> --repo <workspace/repo>",
                         "quinda pr comment list <id> --repo <workspace/repo>"};
  return clierr::Fail(rec);
}

Result<mergeSubmission> guardedMerge(const Context& ctx, const Session& session,
                                     std::string_view id, const mergeGuard& guard,
                                     const json::Value& body) {
  auto last = workflowPR(ctx, session, id);
  if (!last) return Fail(last.error());
  // Heads are compared before the state, so a pull request that was both updated and closed
  // reports the changed heads.
  if (last->source.commit.hash != guard.sourceHead ||
      last->destination.commit.hash != guard.destinationHead) {
    return clierr::Fail(
        clierr::New("head_changed_before_merge", "pull request heads changed after preflight", 6));
  }
  if (guard.requireOpen && last->state != "OPEN") {
    return clierr::Fail(
        clierr::New("pull_request_not_open", "The PR is no longer open; no merge was sent.", 6));
  }
  if (guard.endedBeforeSend) {
    if (Error done = ctx.Err()) return Fail(done);
  }
  auto path = prBase(session, id, {"merge"});
  if (!path) return Fail(path.error());
  return submitMerge(ctx, *session.Client, *path, body);
}

}  // namespace quinda::app
