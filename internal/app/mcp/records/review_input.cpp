// The review snapshot schema and the review input pre-check.
#include "internal/app/mcp/records/review_input.hpp"

#include <algorithm>

#include "internal/app/mcp/records/review_cursor.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/utf8.hpp"
#include "internal/mcp/schema.hpp"

namespace quinda::app {

namespace {

// Shared by the context and component reads, whose bounds limitOutOfBounds decides; the diff read
// has a range text of its own. The 256 KiB named here has to agree with kDefaultReviewLimit
// (262144).
constexpr const char* kLimitDetail =
    "structured-result limit must be 16384..1048576 bytes; omit it or use 0 for 256 KiB";

// Zero and negative limits pass, since reviewLimit turns anything not positive into the default:
// -1 and 0 are accepted, 1 to 16383 refused, 16384 to 1048576 accepted, 1048577 refused.
bool limitOutOfBounds(int64_t limit) {
  return (limit >= 1 && limit <= 16383) || limit > 1048576;
}

}  // namespace

json::Value snapshotSchema() {
  // Parsed on the first call only. The result is dereferenced directly, so the literal must stay
  // valid JSON; the doubled backslashes are JSON escapes that leave a single one before each brace
  // in the pattern.
  static const json::Value schema = *json::Parse(R"({
    "type": "object",
    "additionalProperties": false,
    "required": ["schema_version", "repository_uuid", "pull_request_id", "source_hash", "destination_hash"],
    "properties": {
      "schema_version": {"type": "string", "enum": ["quinda.review-snapshot.v1"]},
      "repository_uuid": {"type": "string", "pattern": "^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"},
      "pull_request_id": {"type": "integer", "minimum": 1},
      "source_hash": {"type": "string", "pattern": "^[0-9a-f]{12,64}$"},
      "destination_hash": {"type": "string", "pattern": "^[0-9a-f]{12,64}$"}
    }
  })");
  return schema;
}

Status validateSnapshot(const reviewSnapshot& snapshot) {
  // Compiled once and shared by later calls. If compiling fails, the condition below refuses every
  // snapshot instead of letting them through unchecked.
  static const auto compiled = mcp::Schema::Compile(snapshotSchema());
  // The struct is encoded back to JSON so that one schema holds the rules. A field the agent left
  // out is encoded as an empty string or 0, which the patterns and the minimum of 1 refuse.
  if (!compiled || !(*compiled)->Validate(json::Encode(snapshot))) {
    return clierr::FailField("snapshot",
                             "use the complete, unchanged snapshot returned by a review read");
  }
  return {};
}

// A bad pull request id is reported under the same field as a nonzero offset, so id 0 with offset
// 0 still fails on offset.
Status validateReviewReadInput(const reviewContextInput& in) {
  if (in.pull_request_id <= 0 || in.offset != 0) {
    return clierr::FailField(
        "offset",
        "positive pull_request_id and zero or omitted offset required; context has no "
        "offset pagination");
  }
  if (limitOutOfBounds(in.limit)) return clierr::FailField("limit", kLimitDetail);
  if (in.snapshot) return validateSnapshot(*in.snapshot);
  return {};
}

// This overload must exist: without it the header's template would match boundedPRInput more
// closely than the base class overload does, and every diff read would pass unchecked. Unlike the
// context read, a limit of 0 is refused here.
Status validateReviewReadInput(const boundedPRInput& in) {
  if (in.pull_request_id <= 0 || in.offset < 0 || in.limit < 1 || in.limit > 1048576) {
    return clierr::FailField(
        "range", "positive pull_request_id, nonnegative offset and limit 1..1048576 are required");
  }
  // An offset only has meaning within one revision, so offset 1 without a snapshot is refused
  // while offset 0 may start without one.
  if (in.offset > 0 && !in.snapshot) {
    return clierr::FailField(
        "snapshot",
        "nonzero offset requires the snapshot from the preceding read; execute its "
        "next_call or start at offset zero");
  }
  if (in.snapshot) return validateSnapshot(*in.snapshot);
  return {};
}

Status validateReviewReadInput(const reviewComponentInput& in) {
  return validateReviewComponent(in);
}

Status validateReviewComponent(const reviewComponentInput& in) {
  static constexpr std::string_view components[] = {
      "description", "participants", "files", "checks", "tasks", "comments", "diff"};
  const bool known =
      std::find(std::begin(components), std::end(components), in.component) != std::end(components);
  if (in.pull_request_id <= 0 || !in.snapshot || !known) {
    return clierr::FailField(
        "component",
        "positive pull_request_id, returned snapshot and a documented component are "
        "required");
  }
  // The check above has proved that the snapshot is present, so it can be dereferenced from here
  // on.
  if (Status s = validateSnapshot(*in.snapshot); !s) return s;
  if (in.snapshot->pull_request_id != in.pull_request_id) {
    return clierr::FailField("snapshot", "snapshot PR must match pull_request_id");
  }
  if (limitOutOfBounds(in.limit)) return clierr::FailField("limit", kLimitDetail);
  if (in.page_size && (*in.page_size < 1 || *in.page_size > 100)) {
    return clierr::FailField("page_size", "must be 1..100");
  }
  // Diff selects by path and offset, the other components by page_size, cursor or comment_id.
  // Refusing a cursor here also keeps a diff from reaching the cursor check at the end.
  if (in.component == "diff") {
    if (in.page_size || !in.cursor.empty() || in.comment_id) {
      return clierr::FailField("component", "diff accepts only path and offset selection");
    }
    if (in.offset && *in.offset < 0) return clierr::FailField("offset", "must be nonnegative");
    if (in.path &&
        (in.path->empty() || in.path->size() > 4096 || in.path->find('\0') != std::string::npos ||
         !json::utf8::Valid(in.path->data(), in.path->size()))) {
      return clierr::FailField("path", "must be nonempty UTF-8, at most 4096 bytes, with no NUL");
    }
  } else {
    if (in.path || in.offset)
      return clierr::FailField("component", "only diff accepts path or offset");
    // A comment_id stands alone: 3 on comments passes, but 0, 3 on files, or 3 together with a
    // page_size or cursor is refused.
    if (in.comment_id &&
        !(in.component == "comments" && *in.comment_id > 0 && !in.page_size && in.cursor.empty())) {
      return clierr::FailField(
          "comment_id", "positive comment_id selects one comment instead of page_size/cursor");
    }
    if (!in.comment_id && (in.page_size || !in.cursor.empty()) &&
        (in.component == "description" || in.component == "participants")) {
      return clierr::FailField("component", "this component does not support paging");
    }
  }
  // Last on purpose: the cursor is compared with the call's other fields, which have passed their
  // own rules by now.
  if (!in.cursor.empty()) {
    if (auto c = decodeReviewCursor(in); !c) return Fail(c.error());
  }
  return {};
}

// Filled by position, so this order must follow the declaration of reviewSnapshot; swapping the
// two hashes would still compile.
reviewSnapshot toInputSnapshot(const prx::ReviewSnapshot& s) {
  return {s.schema_version, s.repository_uuid, s.pull_request_id, s.source_hash,
          s.destination_hash};
}
prx::ReviewSnapshot fromInputSnapshot(const reviewSnapshot& s) {
  prx::ReviewSnapshot out;
  out.schema_version = s.schema_version;
  out.repository_uuid = s.repository_uuid;
  out.pull_request_id = s.pull_request_id;
  out.source_hash = s.source_hash;
  out.destination_hash = s.destination_hash;
  return out;
}

}  // namespace quinda::app
