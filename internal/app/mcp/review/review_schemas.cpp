/*
 * Builds the JSON Schemas for the inputs and outputs of the two review tools, along with the rules
 * tying status, reason, data and continuation together. The component input schema is also the
 * base of the next-call schema, which tightens it and is then embedded in the output schemas. An
 * output schema is assembled by filing shared shapes in a definition table, building either the
 * overview record or the single-component record from references to them, and wrapping the result
 * in an envelope. The table has to end up at the root of that envelope, because the references are
 * resolved from there. Schemas are built anew on each call, and only the component and reason-code
 * lists are kept between calls.
 */
#include "internal/app/mcp/review/review_schemas.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"

namespace quinda::app {

namespace {

using V = json::Value;

V o(V::Object members) {
  return V::MakeObject(std::move(members));
}
V s(std::string text) {
  return V::String(std::move(text));
}
V i(int64_t n) {
  return V::Int(n);
}
V arr(V::Array items) {
  return V::MakeArray(std::move(items));
}
V strings(std::initializer_list<std::string_view> items) {
  V out = V::MakeArray();
  for (std::string_view item : items) out.Push(s(std::string(item)));
  return out;
}

V nonEmptyString() {
  return o({{"type", s("string")}, {"minLength", i(1)}});
}
V integerFrom(int64_t min) {
  return o({{"type", s("integer")}, {"minimum", i(min)}});
}
V integerIn(int64_t min, int64_t max) {
  return o({{"type", s("integer")}, {"minimum", i(min)}, {"maximum", i(max)}});
}
V reviewArray(V item) {
  return o({{"type", s("array")}, {"items", std::move(item)}});
}
// Written as a negation so that a rule can forbid null without restating the member's real shape,
// which is declared elsewhere.
V notNull() {
  return o({{"not", schemaOfType("null")}});
}
// With no else part, an instance that fails the condition passes the whole rule, so several such
// rules can stand side by side in one allOf.
V rule(V ifSchema, V thenSchema) {
  return o({{"if", std::move(ifSchema)}, {"then", std::move(thenSchema)}});
}
V rule(V ifSchema, V thenSchema, V elseSchema) {
  return o({{"if", std::move(ifSchema)},
            {"then", std::move(thenSchema)},
            {"else", std::move(elseSchema)}});
}

// Holds only when none of the named members is present.
V reviewAbsent(std::initializer_list<std::string_view> names) {
  // One alternative per name is needed because a single required list matches only when all its
  // names are present. For path and offset, a call carrying just offset matches the second
  // alternative and the negation rejects it; a joint list would have let it through.
  V any = V::MakeArray();
  for (std::string_view n : names) any.Push(o({{"required", strings({n})}}));
  return o({{"not", o({{"anyOf", std::move(any)}})}});
}

// The anyOf cuts a gap into the integer range: 0 and -5 pass through the first alternative, 16384
// through the second, while 1 and 16383 match neither. The outer maximum still rejects 1048577.
V reviewLimitSchema() {
  return o({{"type", s("integer")},
            {"maximum", i(1048576)},
            {"anyOf", arr({o({{"maximum", i(0)}}), o({{"minimum", i(16384)}})})},
            {"description",
             s("Full structured-result bytes including metadata and continuations. Positive 16 "
               "KiB..1 MiB; omitted/nonpositive defaults to 256 KiB. Transport framing and "
               "duplicated rendering are outside this limit.")}});
}

V componentEnum(std::initializer_list<std::string_view> names) {
  return propertySchema("component", o({{"enum", strings(names)}}));
}
// This list drives both reviewCollection and the call schema's conditions on cursor and page_size.
// The items table in reviewOutputSchema names the same four components and has to change together
// with it.
const std::initializer_list<std::string_view> kPaged = {"files", "checks", "tasks", "comments"};

// A schema builder reads members it made itself; anything else is a defect.
V& builtMember(V& v, std::string_view key) {
  // Returns a reference into v, so callers edit the schema in place. A missing key ends the
  // process rather than yielding a schema that lacks a constraint.
  V* m = v.Find(key);
  if (m == nullptr) {
    // The explicit precision is needed because a string_view need not end in a null character.
    std::fprintf(stderr, "quinda: review schema lacks \"%.*s\"\n", static_cast<int>(key.size()),
                 key.data());
    std::abort();
  }
  return *m;
}

// The pointer starts at the document root, so it resolves only once the table is set as $defs on
// the outermost schema. The name goes in unescaped, which holds as long as names contain no slash
// or tilde.
V refTo(std::string_view name) {
  return o({{"$ref", s("#/$defs/" + std::string(name))}});
}

// The definition table of one output schema; define files a schema and
// gives its reference.
struct definitions {
  V::Object table;
  V define(std::string name, V schema) {
    // Filing a name again replaces the earlier schema in place, and references already handed out
    // then mean the new one. This happens routinely: each callDefinition run files the same six
    // argument shapes, with equal content as long as targeted stays the same. Two different shapes
    // must therefore never share a name.
    for (auto& [n, v] : table) {
      if (n == name) {
        v = std::move(schema);
        return refTo(name);
      }
    }
    table.emplace_back(name, std::move(schema));
    return refTo(name);
  }
};

// A fresh next-call record whose argument shapes are filed as definitions.
V callDefinition(bool targeted, definitions& defs) {
  // Each run returns its own copy, so narrowedCall can restrict one without touching the general
  // call. The snapshot reference set here is not backed by a definition made here;
  // reviewOutputSchema files the one named snapshot.
  V call = reviewCallSchema(targeted);
  V& args = builtMember(builtMember(call, "properties"), "arguments");
  builtMember(args, "properties").Set("snapshot", refTo("snapshot"));
  // These names pair by index with the branches of reviewSelections, and kRules pairs with the
  // allOf list of reviewCallSchema. The loops run to the size of the schema lists, so a branch or
  // rule added there needs a name here at the same position.
  static const char* kBranches[] = {"collection_arguments", "single_comment_arguments",
                                    "metadata_arguments", "diff_arguments"};
  static const char* kRules[] = {"collection_page_size_required", "diff_offset_required"};
  auto& branches = builtMember(args, "oneOf").Items();
  // The branch is copied into the table first, and then its place in oneOf is taken by the
  // reference that define returns.
  for (size_t n = 0; n < branches.size(); ++n) branches[n] = defs.define(kBranches[n], branches[n]);
  auto& rules = builtMember(args, "allOf").Items();
  for (size_t n = 0; n < rules.size(); ++n) rules[n] = defs.define(kRules[n], rules[n]);
  return call;
}

// Fixing the component leaves just the selections that allow it. With comments and a required
// comment_id, the collection branch is ruled out because it forbids comment_id, and so only the
// single-comment branch can match, which in turn bars page_size and cursor.
V narrowedCall(bool targeted, definitions& defs, const char* component,
               std::initializer_list<std::string_view> required) {
  V call = callDefinition(targeted, defs);
  V& args = builtMember(builtMember(call, "properties"), "arguments");
  builtMember(args, "properties").Set("component", constSchema(s(component)));
  for (std::string_view r : required) builtMember(args, "required").Push(s(std::string(r)));
  return call;
}

// Ties status to reasons in both directions: verified demands an empty reason list, and either
// other status demands at least one reason. The result is a bare if/then/else whose members are
// merged into both the per-file and the whole-diff coverage objects.
V coverageRule() {
  return rule(propertySchema("status", constSchema(s("verified"))),
              propertySchema("reason_codes", o({{"maxItems", i(0)}})),
              propertySchema("reason_codes", o({{"minItems", i(1)}})));
}

V coverageStatus() {
  return stringEnumSchema({"verified", "unverified", "unavailable"});
}

// The comment item of the comment list, taken unchanged from that tool's
// output schema so the two can never drift apart.
V commentSchema() {
  const V list = mcpListOutputSchema("pr_comments_list", false);
  // The first "items" is the name of the list's data member and the second is the JSON Schema
  // keyword for its elements. The element schema is returned by value, since list is gone once the
  // function returns.
  return *list.Find("properties")->Find("data")->Find("properties")->Find("items")->Find("items");
}

V pageOf(V item) {
  // The bound of 100 items matches the largest page_size that the input schema accepts.
  V items = reviewArray(std::move(item));
  items.Set("maxItems", i(100));
  V page = listObject({{"page", integerIn(1, 2147483646)},
                       {"pagelen", integerIn(1, 100)},
                       {"items", std::move(items)},
                       {"has_more", schemaOfType("boolean")},
                       {"next_cursor", nullableSchema(schemaOfType("string"))}});
  // The cursor and the flag must agree: has_more true with a null or empty next_cursor is
  // rejected, and so is has_more false with a cursor still set.
  page.Set("if", propertySchema("has_more", constSchema(V::Bool(true))));
  page.Set("then", propertySchema("next_cursor", nonEmptyString()));
  page.Set("else", propertySchema("next_cursor", schemaOfType("null")));
  return page;
}

// Only sources has to be present, and it may be null; the other members may be left out. Anything
// not listed is rejected, so a new context member must be declared here before it is emitted.
V contextSchema() {
  return o(
      {{"type", s("object")},
       {"additionalProperties", V::Bool(false)},
       {"required", strings({"sources"})},
       {"properties", o({{"profile", schemaOfType("string")},
                         {"repository", schemaOfType("string")},
                         {"repository_uuid", bracedUUIDSchema()},
                         {"sources", o({{"type", strings({"object", "null"})},
                                        {"additionalProperties", schemaOfType("string")}})}})}});
}

V completenessAt(std::string component, V v) {
  return propertySchema("completeness", propertySchema(std::move(component), v));
}

}  // namespace

// An exact, case-sensitive match on the name alone. It is true for comments even when a single
// comment is selected, so a caller has to look at comment_id to tell the two apart.
bool reviewCollection(std::string_view component) {
  return std::find(kPaged.begin(), kPaged.end(), component) != kPaged.end();
}

// The list becomes the enumeration behind the shared reason definition, so a code emitted without
// being added here fails the output schema. It is built once and returned by reference, and its
// views point at string literals, so both stay valid for the life of the process.
const std::vector<std::string_view>& reviewReasonCodes() {
  static const std::vector<std::string_view> codes = {"not_requested",
                                                      "response_budget",
                                                      "more_pages",
                                                      "more_bytes",
                                                      "continued_page",
                                                      "continued_range",
                                                      "body_omitted",
                                                      "coverage_unverified",
                                                      "coverage_unavailable",
                                                      "upstream_response_limit",
                                                      "component_item_too_large",
                                                      "metadata_too_large",
                                                      "provider_http_error",
                                                      "provider_diff_limit",
                                                      "encoding_unsupported",
                                                      "binary_content",
                                                      "malformed_hunk",
                                                      "line_count_mismatch",
                                                      "path_mismatch",
                                                      "manifest_incomplete",
                                                      "line_counts_unavailable",
                                                      "focused_diff_unavailable",
                                                      "unsupported_diff_format",
                                                      "content_unavailable",
                                                      "deleted_content"};
  return codes;
}

json::Value reviewContextSchema() {
  return o({{"type", s("object")},
            {"additionalProperties", V::Bool(false)},
            {"required", strings({"pull_request_id"})},
            {"properties",
             o({{"pull_request_id", describedSchema(positiveIntegerSchema(), kPullRequestIdText)},
                {"snapshot", describedSchema(snapshotSchema(),
                                             "The snapshot of the preceding read, when there is "
                                             "one.")},
                {"offset", describedSchema(o({{"type", s("integer")}, {"enum", arr({i(0)})}}),
                                           "Only 0: the overview has no offset pages.")},
                {"limit", reviewLimitSchema()}})}});
}

// Serves as the tool's input schema and as the base that reviewCallSchema tightens, so a change
// here reaches the emitted next calls as well. Here limit, page_size and offset are all optional.
json::Value reviewComponentSchema(bool targeted) {
  V::Object props = {
      {"pull_request_id", describedSchema(positiveIntegerSchema(), kPullRequestIdText)},
      {"snapshot", describedSchema(snapshotSchema(), "The snapshot pr_review_context returned.")},
      {"component",
       describedSchema(stringEnumSchema(kReviewComponentNames), "The part of the review to read.")},
      {"limit", reviewLimitSchema()},
      {"page_size",
       describedSchema(integerIn(1, 100), "Items per page of files, checks, tasks or comments.")},
      {"cursor",
       describedSchema(o({{"type", s("string")}, {"minLength", i(1)}, {"maxLength", i(4096)}}),
                       "The next page of files, checks, tasks or comments: copy it "
                       "from next_call unchanged.")},
      {"path",
       describedSchema(o({{"type", s("string")}, {"minLength", i(1)}, {"maxLength", i(4096)}}),
                       "diff only: the one file to read.")},
      {"offset", describedSchema(integerFrom(0), "diff only: byte offset, 0 at first.")},
      {"comment_id", describedSchema(positiveIntegerSchema(),
                                     "comments only: the one comment to read, without page_size "
                                     "or cursor.")},
  };
  V required = strings({"pull_request_id", "snapshot", "component"});
  // Unknown members are refused, so without targeted a call that names a repository is rejected,
  // while with it a call that omits the repository is.
  if (targeted) {
    props.emplace_back("repository",
                       o({{"type", s("string")}, {"minLength", i(3)}, {"maxLength", i(257)}}));
    required.Push(s("repository"));
  }
  // The selections a component allows are checked by the handler: the model
  // APIs refuse a tool whose input schema combines alternatives at its root.
  return o({{"type", s("object")},
            {"additionalProperties", V::Bool(false)},
            {"required", std::move(required)},
            {"properties", o(std::move(props))}});
}

namespace {

// The four selections of a component read, one of which every continuation
// satisfies.
V reviewSelections() {
  // Set replaces a member of the same name, so the two parts have to use different keywords. Here
  // the absence part contributes "not", which the component part does not use.
  auto branch = [](V absent, V narrowed) {
    for (auto& m : narrowed.Members()) absent.Set(m.first, std::move(m.second));
    return absent;
  };
  // Comments occur in two branches, and comment_id keeps them apart: the collection branch forbids
  // it and this one requires it. A call with comment_id 7 alone matches only here, one with
  // page_size 25 matches only the collection branch, and one with both matches neither.
  V single =
      branch(reviewAbsent({"path", "offset", "cursor", "page_size"}), componentEnum({"comments"}));
  single.Set("required", strings({"comment_id"}));
  // The order is part of the contract with callDefinition, which names the branches by position.
  return arr(
      {branch(reviewAbsent({"path", "offset", "comment_id"}), componentEnum(kPaged)),
       std::move(single),
       branch(reviewAbsent({"path", "offset", "cursor", "page_size", "comment_id"}),
              componentEnum({"description", "participants"})),
       branch(reviewAbsent({"cursor", "page_size", "comment_id"}), componentEnum({"diff"}))});
}

}  // namespace

// Describes calls that the tools emit rather than accept, so it can carry the alternatives that
// are kept out of the input schema's root. It is stricter too: limit must be present and lie
// within 16384..1048576, so a limit of 0 that the input schema takes as the default is refused
// here.
json::Value reviewCallSchema(bool targeted) {
  V args = reviewComponentSchema(targeted);
  args.Set("oneOf", reviewSelections());
  builtMember(args, "required").Push(s("limit"));
  builtMember(args, "properties").Set("limit", integerIn(16384, 1048576));
  V pageSize = componentEnum(kPaged);
  // Excludes the single-comment read from the page_size rule. Without this, such a call would have
  // to carry a page_size that its own selection branch forbids, and no call could satisfy both.
  pageSize.Set("not", o({{"required", strings({"comment_id"})}}));
  args.Set("allOf", arr({rule(std::move(pageSize), o({{"required", strings({"page_size"})}})),
                         rule(propertySchema("component", constSchema(s("diff"))),
                              o({{"required", strings({"offset"})}}))}));
  return listObject({{"tool", o({{"type", s("string")}, {"const", s("pr_review_read")}})},
                     {"arguments", std::move(args)}});
}

// With withNextCall each component's completion carries its own continuation, as the overview
// record needs; the component record holds next_call beside the completion instead. A complete
// status forces a null reason, and any other status forces a real one.
json::Value reviewCompletionSchema(bool withNextCall, const json::Value& call,
                                   const json::Value& reason) {
  V::Object props = {
      {"status", stringEnumSchema({"complete", "partial", "not_included", "unavailable"})},
      {"reason_code", nullableSchema(reason)}};
  if (withNextCall) props.emplace_back("next_call", nullableSchema(call));
  V c = listObject(std::move(props));
  V then = propertySchema("reason_code", schemaOfType("null"));
  if (withNextCall) builtMember(then, "properties").Set("next_call", schemaOfType("null"));
  c.Set("if", propertySchema("status", constSchema(s("complete"))));
  c.Set("then", std::move(then));
  c.Set("else", propertySchema("reason_code", reason));
  if (withNextCall) {
    // The object's own if/then/else is already taken by the complete rule, so this one goes into
    // allOf. Only not_included insists on a call: a partial or unavailable component may have a
    // null next_call, but one that was left out must say how to fetch it.
    c.Set("allOf", arr({rule(propertySchema("status", constSchema(s("not_included"))),
                             propertySchema("next_call", call))}));
  }
  return c;
}

// Appends to the record's allOf, which must already exist or builtMember aborts. Setting allOf
// again afterwards would drop these rules.
void addReviewFocusedRelations(json::Value& record) {
  auto status = [](V v) {
    return propertySchema("completeness", propertySchema("status", std::move(v)));
  };
  auto reason = [](V v) {
    return propertySchema("completeness", propertySchema("reason_code", std::move(v)));
  };
  // The properties keyword ignores values that are not objects, so constraints made here pass when
  // data is null. Where data must be present, a separate rule says so.
  auto data = [](V::Object members) {
    return propertySchema("data", o({{"properties", o(std::move(members))}}));
  };
  V paged = componentEnum(kPaged);
  std::vector<V> rules;
  rules.push_back(rule(status(o({{"enum", strings({"complete", "partial"})}})),
                       propertySchema("data", notNull())));
  // A continued reason means the read reached the end but did not start at the beginning, so there
  // is nothing left to call.
  rules.push_back(rule(reason(o({{"enum", strings({"continued_page", "continued_range"})}})),
                       propertySchema("next_call", schemaOfType("null"))));
  // Page 3 with has_more false, for instance, is the last page but not the entire collection. The
  // rule below that ties complete to page 1 bars it from being complete, and continued_page is the
  // reason that fits.
  rules.push_back(
      rule(reason(constSchema(s("continued_page"))),
           data({{"page", integerFrom(2)}, {"has_more", constSchema(V::Bool(false))}})));
  // The byte counterpart for diffs: a range that starts at offset 1 or later and runs to the end
  // of the text.
  rules.push_back(
      rule(reason(constSchema(s("continued_range"))),
           data({{"offset", integerFrom(1)}, {"has_more", constSchema(V::Bool(false))}})));
  // Works as a chain for pages: this reason needs has_more true, pageOf then needs a non-empty
  // cursor, and the record's own allOf needs a next_call.
  rules.push_back(
      rule(reason(constSchema(s("more_pages"))), data({{"has_more", constSchema(V::Bool(true))}})));
  rules.push_back(
      rule(reason(constSchema(s("more_bytes"))), data({{"has_more", constSchema(V::Bool(true))}})));
  // A collection is complete only if its first page is also its last. The null comment_id
  // condition confines the rule to page-shaped data, since a single comment's data has no page.
  rules.push_back(rule(
      o({{"allOf",
          arr({o({{"allOf", arr({paged, propertySchema("selection",
                                                       propertySchema("comment_id",
                                                                      schemaOfType("null")))})}}),
               status(constSchema(s("complete")))})}}),
      data({{"page", constSchema(i(1))},
            {"has_more", constSchema(V::Bool(false))},
            {"next_cursor", schemaOfType("null")}})));
  // Having all the bytes is not enough for a diff: text read from offset 0 to the end with
  // unverified coverage must not be reported as complete.
  rules.push_back(rule(o({{"allOf", arr({propertySchema("component", constSchema(s("diff"))),
                                         status(constSchema(s("complete")))})}}),
                       data({{"offset", constSchema(i(0))},
                             {"has_more", constSchema(V::Bool(false))},
                             {"coverage", propertySchema("status", constSchema(s("verified")))}})));
  // Diff is exempt, so an unavailable diff may still carry its text and coverage, whereas the
  // other components must have null data.
  rules.push_back(
      rule(o({{"allOf", arr({propertySchema("component", o({{"not", constSchema(s("diff"))}})),
                             status(constSchema(s("unavailable")))})}}),
           propertySchema("data", schemaOfType("null"))));
  V& all = builtMember(record, "allOf");
  for (V& r : rules) all.Push(std::move(r));
}

// With read false this yields the overview record holding all components, and with read true the
// record of one component. Both share the definitions filed first, and targeted affects only the
// embedded calls.
json::Value reviewOutputSchema(bool read, bool targeted) {
  definitions defs;
  V nullableText = defs.define("nullable_text", nullableSchema(schemaOfType("string")));
  V nullableCount = defs.define("nullable_count", nullableSchema(integerFrom(0)));
  // Must be filed under exactly this name, because the arguments built by callDefinition refer to
  // it.
  V snapshot = defs.define("snapshot", snapshotSchema());
  V reason = defs.define("reason", stringEnumSchema(reviewReasonCodes()));
  V call = defs.define("call", callDefinition(targeted, defs));
  V author =
      defs.define("author", nullableSchema(listObject({{"uuid", nullableSchema(bracedUUIDSchema())},
                                                       {"display_name", nullableText}})));
  V participant =
      defs.define("participant", listObject({{"role", nullableText},
                                             {"approved", nullableSchema(schemaOfType("boolean"))},
                                             {"state", nullableText},
                                             {"user", author}}));
  V description = defs.define("description", listObject({{"text", nullableText}}));
  V diffCall = defs.define("diff_call", narrowedCall(targeted, defs, "diff", {"path", "offset"}));
  V file = listObject({{"old_path", nullableText},
                       {"new_path", nullableText},
                       {"status", schemaOfType("string")},
                       {"lines_added", nullableCount},
                       {"lines_removed", nullableCount},
                       {"next_call", diffCall}});
  // One side may be null, as for a file that exists on only one side of the comparison, but an
  // entry with both paths null or empty is rejected.
  file.Set("anyOf", arr({propertySchema("old_path", nonEmptyString()),
                         propertySchema("new_path", nonEmptyString())}));
  V fileRef = defs.define("file", std::move(file));
  V check = listObject({{"key", nonEmptyString()},
                        {"commit_hash", nullableText},
                        {"state", nullableText},
                        {"name", nullableText},
                        {"description", nullableText},
                        {"created_on", nullableText},
                        {"updated_on", nullableText}});
  V task = listObject({{"id", positiveIntegerSchema()},
                       {"state", nullableText},
                       {"author", author},
                       {"body", nullableText},
                       {"comment_id", nullableSchema(positiveIntegerSchema())},
                       {"created_on", nullableText},
                       {"updated_on", nullableText}});
  V comment = defs.define("comment", commentSchema());
  V bodyCall = defs.define("body_call", narrowedCall(targeted, defs, "comments", {"comment_id"}));
  V reviewComment =
      listObject({{"comment", comment}, {"body_next_call", nullableSchema(bodyCall)}});
  // A comment whose body was left out must come with the call that fetches it, and any other
  // comment must have a null call. The condition tests body_availability inside the nested
  // comment, so it depends on those two values matching the comment list's own schema.
  reviewComment.Set(
      "if", propertySchema(
                "comment",
                propertySchema(
                    "body_availability",
                    o({{"enum", strings({"omitted_size_limit", "omitted_upstream_limit"})}}))));
  reviewComment.Set("then", propertySchema("body_next_call", bodyCall));
  reviewComment.Set("else", propertySchema("body_next_call", schemaOfType("null")));
  V reviewCommentRef = defs.define("review_comment", std::move(reviewComment));
  V reasonList = reviewArray(reason);
  reasonList.Set("uniqueItems", V::Bool(true));
  V fileCoverage = listObject({{"old_path", nullableText},
                               {"new_path", nullableText},
                               {"expected_added", nullableCount},
                               {"expected_removed", nullableCount},
                               {"observed_added", nullableCount},
                               {"observed_removed", nullableCount},
                               {"status", coverageStatus()},
                               {"reason_codes", reasonList}});
  const V coverageRules = coverageRule();
  // The members are copied, not moved, because the same rule is merged into the whole-diff
  // coverage further down.
  for (const auto& [k, v] : coverageRules.Members()) fileCoverage.Set(k, v);
  V fileCoverageRef = defs.define("file_coverage", std::move(fileCoverage));
  V mismatched = reviewArray(schemaOfType("string"));
  // The list is capped while mismatched_paths_total is not, so 8 paths beside a total of 20 is a
  // valid answer.
  mismatched.Set("maxItems", i(8));
  mismatched.Set("uniqueItems", V::Bool(true));
  V coverageFiles = reviewArray(fileCoverageRef);
  coverageFiles.Set("maxItems", i(100));
  V coverage = listObject({{"status", coverageStatus()},
                           {"reason_codes", reasonList},
                           {"manifest_complete", schemaOfType("boolean")},
                           {"expected_file_count", nullableCount},
                           {"observed_file_count", nullableCount},
                           {"compared_file_count", integerFrom(0)},
                           {"mismatched_paths", std::move(mismatched)},
                           {"mismatched_paths_total", nullableCount},
                           {"files", std::move(coverageFiles)}});
  for (const auto& [k, v] : coverageRules.Members()) coverage.Set(k, v);
  V coverageRef = defs.define("coverage", std::move(coverage));
  V diffData = listObject({{"text", schemaOfType("string")},
                           {"offset", integerFrom(0)},
                           {"next_offset", integerFrom(0)},
                           {"has_more", schemaOfType("boolean")},
                           {"source_bytes", integerFrom(0)},
                           {"coverage", coverageRef}});
  // The names serve twice: as members of the overview record, where the value is a plain array,
  // and as component variants, where the same item schema is wrapped in a page.
  const std::vector<std::pair<std::string, V>> items = {
      {"files", fileRef}, {"checks", check}, {"tasks", task}, {"comments", reviewCommentRef}};
  V revisionCheck = stringEnumSchema({"immutable_comparison", "observed_heads"});

  V record;
  if (!read) {
    V completeness = defs.define("completeness", reviewCompletionSchema(true, call, reason));
    V::Object perComponent;
    for (std::string_view c : kReviewComponentNames)
      perComponent.emplace_back(std::string(c), completeness);
    V::Object props = {
        {"schema_version", o({{"type", s("string")}, {"const", s("review_context.v2")}})},
        {"snapshot", snapshot},
        {"revision_check", revisionCheck},
        {"metadata", listObject({{"id", positiveIntegerSchema()},
                                 {"title", schemaOfType("string")},
                                 {"state", schemaOfType("string")},
                                 {"source_branch", nullableText},
                                 {"destination_branch", nullableText},
                                 {"author", author}})},
        {"description", nullableSchema(description)},
        {"participants", nullableSchema(reviewArray(participant))}};
    for (const auto& [name, item] : items)
      props.emplace_back(name, nullableSchema(reviewArray(item)));
    props.emplace_back("diff", nullableSchema(diffData));
    props.emplace_back("completeness", listObject(std::move(perComponent)));
    record = listObject(std::move(props));
    V rules = V::MakeArray();
    // Each component's status decides whether its member is filled. Files marked partial must be
    // non-null, and checks marked not_included or unavailable must be null. Unlike in the
    // component record, this applies to diff as well. The rule relies on the record having a
    // member named exactly like the component.
    for (std::string_view c : kReviewComponentNames) {
      const std::string name(c);
      rules.Push(
          rule(completenessAt(
                   name, propertySchema("status", o({{"enum", strings({"complete", "partial"})}}))),
               propertySchema(name, notNull()), propertySchema(name, schemaOfType("null"))));
    }
    record.Set("allOf", std::move(rules));
  } else {
    // The empty data schema accepts any value; the oneOf variants below give it its shape
    // according to component and selection.
    record = listObject(
        {{"schema_version", o({{"type", s("string")}, {"const", s("quinda.review-component.v1")}})},
         {"snapshot", snapshot},
         {"revision_check", revisionCheck},
         {"component", stringEnumSchema(kReviewComponentNames)},
         {"selection", listObject({{"path", nullableText},
                                   {"comment_id", nullableSchema(positiveIntegerSchema())}})},
         {"data", V::MakeObject()},
         {"completeness", reviewCompletionSchema(false, call, reason)},
         {"next_call", nullableSchema(call)}});
    // Binds component, data and selection in one alternative, so that data of one component cannot
    // pass under another's name.
    auto variant = [](std::string component, V data, V path, V commentID) {
      return o(
          {{"properties",
            o({{"component", constSchema(s(std::move(component)))},
               {"data", std::move(data)},
               {"selection", o({{"properties", o({{"path", std::move(path)},
                                                  {"comment_id", std::move(commentID)}})}})}})}});
    };
    V variants = V::MakeArray();
    for (const auto& [name, item] : items) {
      variants.Push(
          variant(name, nullableSchema(pageOf(item)), schemaOfType("null"), schemaOfType("null")));
    }
    // Comments have two variants, and only comment_id reliably separates them: when data is null
    // both data schemas accept it, yet oneOf must match exactly once. The item here is the bare
    // comment, without the body_next_call wrapper used in pages.
    variants.Push(variant("comments", nullableSchema(listObject({{"item", comment}})),
                          schemaOfType("null"), positiveIntegerSchema()));
    variants.Push(variant("description", nullableSchema(description), schemaOfType("null"),
                          schemaOfType("null")));
    // The list sits inside an object with items here, while the overview record holds it as a bare
    // array.
    variants.Push(variant("participants",
                          nullableSchema(listObject({{"items", reviewArray(participant)}})),
                          schemaOfType("null"), schemaOfType("null")));
    // The only variant whose selection may carry a path; it may also be null.
    variants.Push(variant("diff", nullableSchema(diffData), nullableText, schemaOfType("null")));
    record.Set("oneOf", std::move(variants));
    // Has to be set before addReviewFocusedRelations, which adds to this list. These two rules fix
    // the ends of a read: complete means data and no next_call, while more_pages or more_bytes
    // means a next_call must be given.
    record.Set("allOf",
               arr({rule(propertySchema("completeness",
                                        propertySchema("status", constSchema(s("complete")))),
                         o({{"properties",
                             o({{"data", notNull()}, {"next_call", schemaOfType("null")}})}})),
                    rule(propertySchema(
                             "completeness",
                             propertySchema("reason_code",
                                            o({{"enum", strings({"more_pages", "more_bytes"})}}))),
                         propertySchema("next_call", call))}));
    addReviewFocusedRelations(record);
  }

  V envelope = o(
      {{"type", s("object")},
       {"additionalProperties", V::Bool(false)},
       {"required", strings({"context", "data", "schema_version", "warnings"})},
       {"properties", o({{"schema_version", o({{"type", s("string")}, {"const", s("quinda.v1")}})},
                         {"context", contextSchema()},
                         {"data", std::move(record)},
                         {"warnings", reviewArray(schemaOfType("string"))}})}});
  // Comes last because it empties the table: a shape defined after this point would get a
  // reference with nothing behind it.
  envelope.Set("$defs", o(std::move(defs.table)));
  return envelope;
}

json::Value reviewDeclaredOutputSchema(bool read, bool targeted) {
  return mcpDeclaredOutputSchema(reviewOutputSchema(read, targeted));
}

}  // namespace quinda::app
