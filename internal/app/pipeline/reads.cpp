/*
 * Turns run references into run records, and records into text or query values. resolvePipeline
 * either asks for a run by UUID or scans the run list for a build number; both ways build the path
 * with pipelineBase and decode with decodePipeline, so callers get the same shape of record. The
 * renderings read members leniently: one that is absent or of the wrong type counts as empty and
 * does not fail.
 */
#include "internal/app/pipeline/reads.hpp"

#include "internal/app/pr/reads.hpp"
#include "internal/base/ascii.hpp"
#include "internal/base/uuid.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {
namespace {

// A member's text, or empty when absent or not a text.
std::string textAt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->IsString() ? std::string(m->Str()) : std::string();
}

// Walks the value depth first, adding each member name to the dotted prefix, and stores one entry
// per leaf. With the prefix "target", {"selector":{"type":"custom"}} gives target.selector.type =
// custom. An empty object adds no entry.
void flatten(const json::Value& v, const std::string& prefix, bitbucket::QueryValues& out) {
  switch (v.kind()) {
    case json::Kind::Object: {
      std::vector<const json::Value::Member*> members;
      for (const auto& m : v.Members()) members.push_back(&m);
      // Sorts pointers, so the members are not copied. The sort is stable: should a name occur
      // twice, both keep their order and the later value overwrites the earlier one.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* m : members) flatten(m->second, prefix + "." + m->first, out);
      return;
    }
    case json::Kind::String:
      out[prefix] = {std::string(v.Str())};
      return;
    case json::Kind::Number:
      out[prefix] = {std::string(v.NumberText())};
      return;
    case json::Kind::Bool:
      out[prefix] = {v.AsBool() ? "true" : "false"};
      return;
    default:
      // The remaining kinds, such as arrays and null, go out as their JSON text under a single
      // key; array elements get no keys of their own.
      out[prefix] = {json::Write(v)};
      return;
  }
}

}  // namespace

Result<std::string> pipelineBase(const Session& session, std::string_view id,
                                 const std::vector<std::string>& segments) {
  std::vector<std::string> parts{"pipelines"};
  // An id "{u}" with the segment "stopPipeline" gives the parts pipelines, {u}, stopPipeline;
  // without an id the segments follow "pipelines" directly.
  if (!id.empty()) parts.emplace_back(id);
  parts.insert(parts.end(), segments.begin(), segments.end());
  return bitbucket::RepoPath(session.repositoryPath(), parts);
}

Result<int64_t> pipelineBuildNumber(std::string_view reference) {
  // A missing "#" and an unreadable number both end as an empty optional, so "12" and "#12a" get
  // the same field error as "#0".
  auto n = reference.starts_with('#') ? parseDecimal(reference.substr(1)) : std::nullopt;
  if (!n || *n <= 0) {
    return clierr::Fail(clierr::Field("build-number", "expected # followed by a positive integer"));
  }
  return *n;
}

Status decodePipeline(const json::Value& answer, pipelinex::Pipeline& out) {
  json::DecodeOptions lenient;
  // Bitbucket may send members that the record does not declare; they must not make the decode
  // fail.
  lenient.allow_unknown_fields = true;
  if (Status s = json::Decode(answer, out, lenient); !s) return s;
  // Sorting the keys makes the output independent of the order in which the answer listed them.
  out.target = prx::SortedKeys(std::move(out.target));
  for (auto& [name, link] : out.links) link = prx::SortedKeys(std::move(link));
  return {};
}

Result<pipelinex::Pipeline> resolvePipeline(const Context& ctx, const Session& session,
                                            std::string_view reference,
                                            const pipelineLinkFollower& follow) {
  // The reference is not checked here: it becomes one escaped path segment, and a text that names
  // no run is left to the server to refuse. follow plays no part in this branch.
  if (!reference.starts_with('#')) {
    auto path = pipelineBase(session, reference);
    if (!path) return Fail(path.error());
    pipelinex::Pipeline run;
    auto resp =
        session.Client->JSON(ctx, "GET", *path, {}, false, std::nullopt,
                             [&run](const json::Value& v) { return decodePipeline(v, run); });
    if (!resp) return Fail(resp.error());
    return run;
  }
  auto number = pipelineBuildNumber(reference);
  if (!number) return Fail(number.error());
  auto path = pipelineBase(session, "");
  if (!path) return Fail(path.error());
  // Newest first makes the first match below the newest one, and leaves the oldest runs outside
  // when the scan stops at a bound.
  bitbucket::QueryValues query{{"sort", {"-created_on"}}};
  bitbucket::PageResult pages;
  // The defaults: 20 pages, 1000 runs, 32 MiB and 120 seconds.
  bitbucket::PageOptions bounds;
  bounds.Follow = follow;
  if (Status s = session.Client->Paginate(ctx, *path, &query, bounds, pages); !s)
    return Fail(s.error());
  for (const std::string& text : pages.Values) {
    // An item that does not parse or decode is skipped, so one malformed run does not keep the
    // others from being found.
    auto v = json::Parse(text, bitbucket::AnswerParseOptions());
    if (!v) continue;
    pipelinex::Pipeline run;
    if (!decodePipeline(*v, run)) continue;
    if (run.build_number == *number) return run;
  }
  // After a scan cut short, a missing number proves nothing, as an older unread run may carry it.
  // That is why this case must come before "not found".
  if (pages.Truncated) {
    return clierr::Fail(
        clierr::New("resolution_incomplete",
                    "bounded pipeline scan ended before the build number could be resolved", 8));
  }
  return clierr::Fail(clierr::New("pipeline_not_found", "pipeline build number was not found", 5));
}

Result<json::Value> readPipelineValue(const Context& ctx, const Session& session,
                                      const std::string& path) {
  json::Value value;
  auto resp = session.Client->JSON(ctx, "GET", path, {}, false, std::nullopt,
                                   [&value](const json::Value& v) -> Status {
                                     // The callback writes into the local value; if it is not
                                     // reached, the value stays null.
                                     value = prx::SortedKeys(v);
                                     return {};
                                   });
  if (!resp) return Fail(resp.error());
  return value;
}

Result<json::Value> getPipelineTestReason(const Context& ctx, const Session& session,
                                          const std::string& path) {
  return readPipelineValue(ctx, session, path);
}

bool sameRun(std::string_view reference, std::string_view uuid) {
  const std::optional<std::string> run = ParseUUID(reference);
  // The first test is needed because two empty optionals compare equal: without it, two texts that
  // are no UUIDs would count as the same run.
  return run && run == ParseUUID(uuid);
}

std::string pipelineState(const pipelinex::State& state) {
  std::string text = state.name.empty() ? "state unavailable" : state.name;
  // The result goes before the stage, and a completed run without a result says so before the
  // stage is looked at: "completed" with stage "X" gives "completed / result unavailable".
  if (!state.result.name.empty()) return text + " / " + state.result.name;
  if (pipelinex::Completed(state)) return text + " / result unavailable";
  if (!state.stage.name.empty()) return text + " / " + state.stage.name;
  return text;
}

std::string pipelineTarget(const json::Value& target) {
  const std::string ref_type = textAt(target, "ref_type");
  const std::string ref_name = textAt(target, "ref_name");
  std::string hash, selector_type, selector_pattern;
  int64_t pr_id = 0;
  if (const json::Value* commit = target.Find("commit")) hash = textAt(*commit, "hash");
  if (const json::Value* pr = target.Find("pullrequest")) {
    // An id that is a text, or a number that does not convert to int64, leaves 0, and the target
    // is then described by its ref or commit.
    if (const json::Value* id = pr->Find("id"); id != nullptr && id->IsNumber())
      pr_id = id->AsInt64().value_or(0);
  }
  if (const json::Value* selector = target.Find("selector")) {
    selector_type = textAt(*selector, "type");
    selector_pattern = textAt(*selector, "pattern");
  }
  std::string text = ref_type + " " + ref_name;
  // A pull request wins over ref and commit; the commit is used when there is no ref name. With
  // hash abc123, ref_type "tag" and ref_name "v1" the text is "tag v1".
  if (pr_id > 0) {
    text = "PR #" + std::to_string(pr_id) + " (" + textAt(target, "source") + ")";
  } else if (!hash.empty() && ref_name.empty()) {
    text = "commit " + hash;
  }
  // With neither type nor name the text is a single space, hence the trim before the test for
  // empty.
  if (ascii::TrimSpace(text).empty()) text = "target unavailable";
  if (selector_type == "custom") text += " \u00b7 custom " + selector_pattern;
  return text;
}

bitbucket::QueryValues flattenPipelineTarget(const json::Value& target) {
  bitbucket::QueryValues out;
  flatten(target, "target", out);
  return out;
}

}  // namespace quinda::app
