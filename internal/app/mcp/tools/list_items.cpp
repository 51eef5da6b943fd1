// The items of the list tools.
#include "internal/app/mcp/tools/list_items.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/base/uuid.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::app {

namespace {

using json::Value;

// The records of the raw items. Every member is optional: an absent or null
// member reads as empty, and one of another JSON type fails the decode,
// which refuses the item.
struct rawNamed {
  std::optional<std::string> name;
  static constexpr auto json_fields() { return json::Fields(json::Field("name", &rawNamed::name)); }
};
struct rawCommit {
  std::optional<std::string> hash;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("hash", &rawCommit::hash));
  }
};
struct rawPerson {
  std::optional<std::string> uuid, display_name;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &rawPerson::uuid),
                        json::Field("display_name", &rawPerson::display_name));
  }
};
struct rawSide {
  std::optional<rawNamed> branch;
  std::optional<rawCommit> commit;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("branch", &rawSide::branch),
                        json::Field("commit", &rawSide::commit));
  }
};
struct rawPullRequest {
  // Optional like the rest, though a listed pull request needs it, with title and state:
  // projectPullRequestItem makes that check, since a missing member does not fail the decode.
  std::optional<int64_t> id;
  std::optional<std::string> title, state;
  std::optional<rawSide> source, destination;
  std::optional<rawPerson> author;
  std::optional<std::string> created_on, updated_on;
  static constexpr auto json_fields() {
    using R = rawPullRequest;
    return json::Fields(
        json::Field("id", &R::id), json::Field("title", &R::title), json::Field("state", &R::state),
        json::Field("source", &R::source), json::Field("destination", &R::destination),
        json::Field("author", &R::author), json::Field("created_on", &R::created_on),
        json::Field("updated_on", &R::updated_on));
  }
};
struct rawPipelineState {
  std::optional<std::string> name;
  std::optional<rawNamed> stage, result;
  static constexpr auto json_fields() {
    using R = rawPipelineState;
    return json::Fields(json::Field("name", &R::name), json::Field("stage", &R::stage),
                        json::Field("result", &R::result));
  }
};
struct rawSelector {
  std::optional<std::string> type, pattern;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("type", &rawSelector::type),
                        json::Field("pattern", &rawSelector::pattern));
  }
};
struct rawTarget {
  std::optional<std::string> ref_type, ref_name;
  std::optional<rawCommit> commit;
  std::optional<rawSelector> selector;
  static constexpr auto json_fields() {
    using R = rawTarget;
    return json::Fields(json::Field("ref_type", &R::ref_type),
                        json::Field("ref_name", &R::ref_name), json::Field("commit", &R::commit),
                        json::Field("selector", &R::selector));
  }
};
struct rawPipeline {
  std::optional<std::string> uuid;
  std::optional<int64_t> build_number;
  std::optional<rawPipelineState> state;
  std::optional<rawTarget> target;
  std::optional<std::string> created_on, completed_on;
  static constexpr auto json_fields() {
    using R = rawPipeline;
    return json::Fields(
        json::Field("uuid", &R::uuid), json::Field("build_number", &R::build_number),
        json::Field("state", &R::state), json::Field("target", &R::target),
        json::Field("created_on", &R::created_on), json::Field("completed_on", &R::completed_on));
  }
};
// Keeps a parent without an id apart from no parent at all: the first refuses the comment, the
// second gives a null parent_id.
struct rawParent {
  std::optional<int64_t> id;
  static constexpr auto json_fields() { return json::Fields(json::Field("id", &rawParent::id)); }
};
struct rawInline {
  std::optional<std::string> path;
  std::optional<int64_t> from, to, start_from, start_to;
  static constexpr auto json_fields() {
    using R = rawInline;
    return json::Fields(json::Field("path", &R::path), json::Field("from", &R::from),
                        json::Field("to", &R::to), json::Field("start_from", &R::start_from),
                        json::Field("start_to", &R::start_to));
  }
};
struct rawContent {
  std::optional<std::string> raw;
  static constexpr auto json_fields() { return json::Fields(json::Field("raw", &rawContent::raw)); }
};
struct rawComment {
  std::optional<int64_t> id;
  std::optional<rawParent> parent;
  std::optional<rawPerson> user;
  std::optional<std::string> created_on, updated_on;
  std::optional<bool> deleted;
  // Named with an underscore because inline is a C++ keyword; the JSON member is plain inline.
  std::optional<rawInline> inline_;
  std::optional<rawContent> content;
  static constexpr auto json_fields() {
    using R = rawComment;
    return json::Fields(json::Field("id", &R::id), json::Field("parent", &R::parent),
                        json::Field("user", &R::user), json::Field("created_on", &R::created_on),
                        json::Field("updated_on", &R::updated_on),
                        json::Field("deleted", &R::deleted), json::Field("inline", &R::inline_),
                        json::Field("content", &R::content));
  }
};

// Reads one raw item; a member of another type than its record's refuses it.
template <class R>
Result<R> readItem(const Value& raw) {
  R out;
  json::DecodeOptions o;
  // Bitbucket's items may carry members that no record names; only the named ones are read, and
  // the others must not refuse the item.
  o.allow_unknown_fields = true;
  if (!raw.IsObject() || !json::Decode(raw, out, o)) {
    return Fail(invalidListPage());
  }
  return out;
}

// An absent value becomes null, but a present empty string stays an empty string. A bool has its
// own branch, since the last one would write true as the integer 1; that last branch serves the
// int64_t members.
template <class T>
Value orNull(const std::optional<T>& v) {
  if (!v) return Value::Null();
  if constexpr (std::is_same_v<T, std::string>) {
    return Value::String(*v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(*v);
  } else {
    return Value::Int(*v);
  }
}

// The text member of an optional record, or null.
template <class R>
Value textOf(const std::optional<R>& record, std::optional<std::string> R::*member) {
  // Null covers two cases here: no record at all, and a record without the member. For a target of
  // {"ref_type":"branch"}, ref_type gives "branch" and ref_name gives null.
  return record ? orNull((*record).*member) : Value::Null();
}

// The author or user of an item; a UUID present must be valid and is normalised.
Result<Value> itemPerson(const std::optional<rawPerson>& p) {
  // No person gives null, while a person with missing members gives an object with null in their
  // place: {"display_name":"A"} becomes {"uuid":null,"display_name":"A"}.
  if (!p) return Value::Null();
  Value uuid = Value::Null();
  if (p->uuid) {
    std::optional<std::string> norm = ParseUUID(*p->uuid);
    if (!norm) return Fail(invalidListPage());
    uuid = Value::String(*norm);
  }
  return Value::MakeObject({{"uuid", std::move(uuid)}, {"display_name", orNull(p->display_name)}});
}

// Refuses nothing: an absent side still gives an object, {"branch":null,"hash":null}, so both keys
// are there on source and destination alike.
Value itemBranch(const std::optional<rawSide>& side) {
  const std::optional<rawNamed> name = side ? side->branch : std::nullopt;
  const std::optional<rawCommit> commit = side ? side->commit : std::nullopt;
  return Value::MakeObject(
      {{"branch", textOf(name, &rawNamed::name)}, {"hash", textOf(commit, &rawCommit::hash)}});
}

}  // namespace

// The one refusal of every check in this source. The message speaks for a whole page and says that
// no items were discarded, so a caller that skipped the bad item and returned the others would
// make it untrue.
Error invalidListPage() {
  return clierr::ToError(clierr::New("invalid_list_page",
                                     "Bitbucket returned a malformed or incomplete list page. No "
                                     "items were discarded. Restart the list without cursor.",
                                     7));
}

// The flag is unnamed because a pull request is listed without a body, so there is nothing to
// withhold; the parameter keeps the signature that projectListItem calls for each kind.
Result<listItem> projectPullRequestItem(const Value& raw, bool) {
  auto pr = readItem<rawPullRequest>(raw);
  if (!pr) return Fail(pr.error());
  // Only presence is asked of title and state, so an empty title passes; an id of 0 or below does
  // not. The author and the dates may be absent and come out as null.
  if (!pr->id || *pr->id <= 0 || !pr->title || !pr->state) return Fail(invalidListPage());
  auto author = itemPerson(pr->author);
  if (!author) return Fail(author.error());
  listItem out;
  out.item = Value::MakeObject({{"id", Value::Int(*pr->id)},
                                {"title", Value::String(*pr->title)},
                                {"state", Value::String(*pr->state)},
                                {"source", itemBranch(pr->source)},
                                {"destination", itemBranch(pr->destination)},
                                {"author", std::move(*author)},
                                {"created_on", orNull(pr->created_on)},
                                {"updated_on", orNull(pr->updated_on)}});
  out.key = std::to_string(*pr->id);
  return out;
}

Result<listItem> projectPipelineItem(const Value& raw, bool) {
  auto run = readItem<rawPipeline>(raw);
  if (!run) return Fail(run.error());
  const std::optional<std::string> name = run->state ? run->state->name : std::nullopt;
  std::optional<std::string> norm = ParseUUID(run->uuid.value_or(""));
  if (!run->uuid || !norm || !run->build_number || *run->build_number <= 0 || !name) {
    return Fail(invalidListPage());
  }
  // A run without a state has no name and was refused above, so state holds a value from here on
  // and may be dereferenced. The target has no such check; textOf and the two copies below take
  // its absence as null.
  const std::optional<rawPipelineState>& state = run->state;
  const std::optional<rawTarget>& target = run->target;
  const std::optional<rawSelector> selector = target ? target->selector : std::nullopt;
  const std::optional<rawCommit> commit = target ? target->commit : std::nullopt;
  listItem out;
  out.item = Value::MakeObject({{"uuid", Value::String(*norm)},
                                {"build_number", Value::Int(*run->build_number)},
                                {"state", Value::String(*name)},
                                {"stage", textOf(state->stage, &rawNamed::name)},
                                {"result", textOf(state->result, &rawNamed::name)},
                                {"ref_type", textOf(target, &rawTarget::ref_type)},
                                {"ref_name", textOf(target, &rawTarget::ref_name)},
                                {"commit_hash", textOf(commit, &rawCommit::hash)},
                                {"selector_type", textOf(selector, &rawSelector::type)},
                                {"selector_pattern", textOf(selector, &rawSelector::pattern)},
                                {"created_on", orNull(run->created_on)},
                                {"completed_on", orNull(run->completed_on)}});
  // The normalised UUID, not the text as received, so two spellings of one UUID give the same key.
  out.key = *norm;
  return out;
}

namespace {

// A comment's place in the diff: its path and its positive line numbers,
// null when it has none.
Result<Value> listedCommentInline(const std::optional<rawInline>& place) {
  // No place gives null, while a place without a path is refused, because line numbers mean
  // nothing without their file.
  if (!place) return Value::Null();
  const rawInline& at = *place;
  if (!at.path) return Fail(invalidListPage());
  Value inlineAt = Value::MakeObject({{"path", Value::String(*at.path)}});
  const std::pair<const char*, const std::optional<int64_t>*> lines[] = {
      {"from", &at.from},
      {"to", &at.to},
      {"start_from", &at.start_from},
      {"start_to", &at.start_to}};
  // An absent line is set to null, so all five keys are present: {"path":"a.cpp","to":7} becomes
  // path "a.cpp", from null, to 7, start_from null and start_to null. A line of 0 refuses the
  // comment.
  for (const auto& [key, n] : lines) {
    if (*n && **n <= 0) return Fail(invalidListPage());
    inlineAt.Set(key, orNull(*n));
  }
  return inlineAt;
}

// Whether the comment is resolved. An absent resolution and a null one
// differ, which the record cannot tell apart: it is read as it stands.
Result<Value> listedCommentResolution(const Value& raw) {
  // Three answers are possible: null for an absent member, false for a null one and true for an
  // object. Another JSON type is refused, so "resolution":true does not count as resolved.
  const Value* r = raw.Find("resolution");
  if (r == nullptr) return Value::Null();
  if (r->IsNull()) return Value::Bool(false);
  if (r->IsObject()) return Value::Bool(true);
  return Fail(invalidListPage());
}

}  // namespace

// Makes every check that can refuse the comment before the body is looked at, then builds the item
// in one go. The raw value is used twice: through its record, and directly for the resolution.
Result<listItem> projectCommentItem(const Value& raw, bool withoutBodies) {
  auto comment = readItem<rawComment>(raw);
  if (!comment) return Fail(comment.error());
  const rawComment& c = *comment;
  if (!c.id || *c.id <= 0) return Fail(invalidListPage());
  Value parent = Value::Null();
  if (c.parent) {
    if (!c.parent->id || *c.parent->id <= 0) return Fail(invalidListPage());
    parent = Value::Int(*c.parent->id);
  }
  auto inlineAt = listedCommentInline(c.inline_);
  if (!inlineAt) return Fail(inlineAt.error());
  auto resolved = listedCommentResolution(raw);
  if (!resolved) return Fail(resolved.error());
  auto author = itemPerson(c.user);
  if (!author) return Fail(author.error());
  const std::optional<std::string> body = c.content ? c.content->raw : std::nullopt;
  // This default stands when content or its raw text is absent, so that a null body comes with a
  // reason.
  std::string availability = "unavailable";
  Value bodyValue = Value::Null();
  // The order decides which reason is given. A deleted comment is reported as deleted even when
  // bodies are left out or its text was still sent, and that text is not passed on. withoutBodies
  // comes before body, so text that did arrive is withheld too. An absent or null deleted counts
  // as not deleted here, yet the item below still shows it as null.
  if (c.deleted.value_or(false)) {
    availability = "deleted";
  } else if (withoutBodies) {
    availability = "omitted_upstream_limit";
  } else if (body) {
    // An empty string is a body too: a raw of "" gives an empty body marked available, not
    // unavailable.
    availability = "available";
    bodyValue = Value::String(*body);
  }
  listItem out;
  out.item = Value::MakeObject({{"id", Value::Int(*c.id)},
                                {"parent_id", std::move(parent)},
                                {"author", std::move(*author)},
                                {"created_on", orNull(c.created_on)},
                                {"updated_on", orNull(c.updated_on)},
                                {"deleted", orNull(c.deleted)},
                                {"resolved", std::move(*resolved)},
                                {"inline", std::move(*inlineAt)},
                                {"body", std::move(bodyValue)},
                                {"body_availability", Value::String(availability)}});
  out.key = std::to_string(*c.id);
  return out;
}

// Finds the projection by the tool's name and leaves the item to it. withoutBodies is passed for
// every kind, though of the three projections above only projectCommentItem reads it.
Result<listItem> projectListItem(std::string_view tool, const Value& raw, bool withoutBodies) {
  return mcpListKindOf(tool).project(raw, withoutBodies);
}

}  // namespace quinda::app
