#include "internal/app/mcp/review/schemas.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"
#include "internal/base/defect.hpp"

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
V notNull() {
  return o({{"not", schemaOfType("null")}});
}
// Any value and no value, in the form every validator and converter of tool
// schemas reads: some take no bare true or false where a schema goes.
V anyValue() {
  return V::MakeObject();
}
V noValue() {
  return o({{"not", anyValue()}});
}
V rule(V ifSchema, V thenSchema) {
  return o({{"if", std::move(ifSchema)}, {"then", std::move(thenSchema)}});
}
V rule(V ifSchema, V thenSchema, V elseSchema) {
  return o({{"if", std::move(ifSchema)},
            {"then", std::move(thenSchema)},
            {"else", std::move(elseSchema)}});
}

V reviewLimitSchema() {
  // 1..16383 is the handler's refusal: strict converters of tool schemas
  // take no alternatives beside a type.
  return o({{"type", s("integer")},
            {"minimum", i(0)},
            {"maximum", i(1048576)},
            {"description",
             s("Full structured-result bytes including metadata and continuations: "
               "16384..1048576 (16 KiB..1 MiB), or 0 or omitted for 256 KiB. Transport framing "
               "and duplicated rendering are outside this limit.")}});
}

V componentEnum(std::initializer_list<std::string_view> names) {
  return propertySchema("component", o({{"enum", strings(names)}}));
}
const std::initializer_list<std::string_view> kPaged = {"files", "checks", "tasks", "comments"};

// A schema builder reads members it made itself; anything else is a defect.
V& builtMember(V& v, std::string_view key) {
  V* m = v.Find(key);
  if (m == nullptr) Defect("review schema lacks \"" + std::string(key) + "\"");
  return *m;
}

V refTo(std::string_view name) {
  return o({{"$ref", s("#/$defs/" + std::string(name))}});
}

// The definition table of one output schema; define files a schema and
// gives its reference.
struct definitions {
  V::Object table;
  V define(std::string name, V schema) {
    table.emplace_back(name, std::move(schema));
    return refTo(name);
  }
};

// A member nested below the schema that carries it, for a rule's condition
// or consequence: {"properties": {path[0]: {"type": "object", "properties":
// {path[1]: ... leaf}}}}. The objects between are typed, as strict
// validators ask of every "properties" on a value of its own.
V nestedAt(std::initializer_list<std::string_view> path, V leaf) {
  V out = std::move(leaf);
  for (auto at = path.end(); at != path.begin();) {
    --at;
    V wrap = propertySchema(std::string(*at), std::move(out));
    if (at != path.begin()) wrap.Set("type", s("object"));
    out = std::move(wrap);
  }
  return out;
}

// A consequence on members of "data", which is an object or null, and
// when given on "next_call".
V dataHas(V::Object members, std::optional<V> nextCall = std::nullopt) {
  V out = propertySchema(
      "data", o({{"type", strings({"object", "null"})}, {"properties", o(std::move(members))}}));
  if (nextCall) builtMember(out, "properties").Set("next_call", std::move(*nextCall));
  return out;
}

// A call of the shared "call" definition narrowed to one component, with
// the selection members it must name.
V narrowedCall(const char* component, std::initializer_list<std::string_view> required) {
  V::Object props = {{"component", constSchema(s(component))}};
  for (std::string_view r : required) props.emplace_back(std::string(r), anyValue());
  V args = o({{"type", s("object")},
              {"properties", o(std::move(props))},
              {"required", strings(required)}});
  return o({{"type", s("object")},
            {"allOf", arr({refTo("call")})},
            {"properties", o({{"arguments", std::move(args)}})}});
}

V coverageRule() {
  return rule(propertySchema("status", constSchema(s("verified"))),
              propertySchema("reason_codes", o({{"type", s("array")}, {"maxItems", i(0)}})),
              propertySchema("reason_codes", o({{"type", s("array")}, {"minItems", i(1)}})));
}

V coverageStatus() {
  return stringEnumSchema({"verified", "unverified", "unavailable"});
}

// The page fields every collection page shares, its items untyped: the
// "page" definition.
V pageSchema() {
  V items = o({{"type", s("array")}, {"maxItems", i(100)}});
  V page = listObject({{"page", integerIn(1, 2147483646)},
                       {"pagelen", integerIn(1, 100)},
                       {"items", std::move(items)},
                       {"has_more", schemaOfType("boolean")},
                       {"next_cursor", nullableSchema(schemaOfType("string"))}});
  page.Set("if", propertySchema("has_more", constSchema(V::Bool(true))));
  page.Set("then", propertySchema("next_cursor", refTo("cursor")));
  page.Set("else", propertySchema("next_cursor", schemaOfType("null")));
  return page;
}

// An overview's components hold the records that pr_review_read answers
// with, whose output schema, listed beside this one, writes each out; here
// they are records by name only.
V looseRecord() {
  return o({{"type", strings({"object", "null"})}});
}
V looseList() {
  return o({{"type", strings({"array", "null"})}, {"items", schemaOfType("object")}});
}

// A page of item: the "page" definition with its items typed.
V pageOf(V item) {
  return o({{"type", s("object")},
            {"allOf", arr({refTo("page")})},
            {"properties", o({{"items", reviewArray(std::move(item))}})}});
}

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

// Optional text and counts, written out where they stand: a reference to a
// definition of either would be longer than the schema.
V nullableText() {
  return o({{"type", strings({"string", "null"})}});
}
V nullableCount() {
  return o({{"type", strings({"integer", "null"})}, {"minimum", i(0)}});
}

}  // namespace

bool reviewCollection(std::string_view component) {
  return std::find(kPaged.begin(), kPaged.end(), component) != kPaged.end();
}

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
  if (targeted) {
    props.emplace_back("repository", repositoryArgumentSchema());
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

// {"properties": {name: {"not": {}}, ...}}: none of the named members is present.
V::Object absentMembers(std::initializer_list<std::string_view> names) {
  V::Object out;
  for (std::string_view n : names) out.emplace_back(std::string(n), noValue());
  return out;
}

// One selection of a component read: the components it serves, the members
// it leaves out and the one it asks for.
V selection(std::initializer_list<std::string_view> components,
            std::initializer_list<std::string_view> absent, const char* required = nullptr) {
  V::Object props = {{"component", o({{"enum", strings(components)}})}};
  for (auto& m : absentMembers(absent)) props.push_back(std::move(m));
  if (required != nullptr) props.emplace_back(required, anyValue());
  V out = o({{"properties", o(std::move(props))}});
  if (required != nullptr) out.Set("required", strings({required}));
  return out;
}

// The four selections of a component read, one of which every continuation
// satisfies.
V reviewSelections() {
  return arr({selection(kPaged, {"path", "offset", "comment_id"}),
              selection({"comments"}, {"path", "offset", "cursor", "page_size"}, "comment_id"),
              selection({"description", "participants"},
                        {"path", "offset", "cursor", "page_size", "comment_id"}),
              selection({"diff"}, {"cursor", "page_size", "comment_id"})});
}

// then {"required": [name]}, with the member named beside it.
V requiredMember(const char* name) {
  return o({{"properties", o({{name, anyValue()}})}, {"required", strings({name})}});
}

}  // namespace

json::Value reviewCallSchema(bool targeted) {
  V args = continuationArguments(reviewComponentSchema(targeted));
  args.Set("oneOf", reviewSelections());
  builtMember(args, "required").Push(s("limit"));
  builtMember(args, "properties").Set("limit", integerIn(16384, 1048576));
  V pageSize = componentEnum(kPaged);
  builtMember(pageSize, "properties").Set("comment_id", noValue());
  args.Set(
      "allOf",
      arr({rule(std::move(pageSize), requiredMember("page_size")),
           rule(propertySchema("component", constSchema(s("diff"))), requiredMember("offset"))}));
  return listObject(
      {{"tool", o({{"type", s("string")},
                   {"const", s(std::string(mcpToolNamed(mcpToolRole::reviewRead)))}})},
       {"arguments", std::move(args)}});
}

json::Value reviewCompletionSchema(bool withNextCall, const json::Value& call,
                                   const json::Value& reason) {
  V::Object props = {
      {"status", stringEnumSchema({"complete", "partial", "not_included", "unavailable"})},
      {"reason_code", nullableSchema(reason)}};
  if (withNextCall) props.emplace_back("next_call", nullableSchema(call));
  V c = listObject(std::move(props));
  V then = propertySchema("reason_code", schemaOfType("null"));
  if (withNextCall) builtMember(then, "properties").Set("next_call", schemaOfType("null"));
  // The members are typed above: "not null" is all a rule adds to them.
  c.Set("if", propertySchema("status", constSchema(s("complete"))));
  c.Set("then", std::move(then));
  c.Set("else", propertySchema("reason_code", schemaOfType("string")));
  if (withNextCall) {
    c.Set("allOf", arr({rule(propertySchema("status", constSchema(s("not_included"))),
                             propertySchema("next_call", schemaOfType("object")))}));
  }
  return c;
}

void addReviewFocusedRelations(json::Value& record) {
  auto status = [](V v) { return nestedAt({"completeness", "status"}, std::move(v)); };
  auto reason = [](V v) { return nestedAt({"completeness", "reason_code"}, std::move(v)); };
  V paged = componentEnum(kPaged);
  std::vector<V> rules;
  rules.push_back(rule(status(o({{"enum", strings({"complete", "partial"})}})),
                       propertySchema("data", notNull())));
  // A final page or range names no further call; more pages or bytes name
  // the one that reads them.
  rules.push_back(
      rule(reason(constSchema(s("continued_page"))),
           dataHas({{"page", integerFrom(2)}, {"has_more", constSchema(V::Bool(false))}},
                   schemaOfType("null"))));
  rules.push_back(
      rule(reason(constSchema(s("continued_range"))),
           dataHas({{"offset", integerFrom(1)}, {"has_more", constSchema(V::Bool(false))}},
                   schemaOfType("null"))));
  for (const char* more : {"more_pages", "more_bytes"}) {
    rules.push_back(
        rule(reason(constSchema(s(more))),
             dataHas({{"has_more", constSchema(V::Bool(true))}}, schemaOfType("object"))));
  }
  rules.push_back(
      rule(o({{"allOf", arr({o({{"allOf", arr({paged, nestedAt({"selection", "comment_id"},
                                                               schemaOfType("null"))})}}),
                             status(constSchema(s("complete")))})}}),
           dataHas({{"page", constSchema(i(1))},
                    {"has_more", constSchema(V::Bool(false))},
                    {"next_cursor", schemaOfType("null")}})));
  rules.push_back(rule(
      o({{"allOf", arr({propertySchema("component", constSchema(s("diff"))),
                        status(constSchema(s("complete")))})}}),
      dataHas({{"offset", constSchema(i(0))},
               {"has_more", constSchema(V::Bool(false))},
               {"coverage", o({{"type", s("object")},
                               {"properties", o({{"status", constSchema(s("verified"))}})}})}})));
  rules.push_back(
      rule(o({{"allOf", arr({propertySchema("component", o({{"not", constSchema(s("diff"))}})),
                             status(constSchema(s("unavailable")))})}}),
           propertySchema("data", schemaOfType("null"))));
  V& all = builtMember(record, "allOf");
  for (V& r : rules) all.Push(std::move(r));
}

namespace {

// The shapes both forms of the output share, defined in this order (the
// order of the list's "$defs").
struct reviewSharedShapes {
  V snapshot = schemaOfType("object");
  V reason;
  V call;
  V author;
  V revisionCheck = stringEnumSchema({"immutable_comparison", "observed_heads"});
};

reviewSharedShapes defineSharedReviewShapes(definitions& defs, bool read, bool targeted) {
  reviewSharedShapes shapes;
  shapes.reason =
      read ? defs.define("reason", stringEnumSchema(reviewReasonCodes())) : schemaOfType("string");
  V call =
      propertySchema("tool", constSchema(s(std::string(mcpToolNamed(mcpToolRole::reviewRead)))));
  call.Set("type", s("object"));
  if (read) {
    call = reviewCallSchema(targeted);
    V& args = builtMember(builtMember(call, "properties"), "arguments");
    args = defs.define("call_arguments", std::move(args));
  }
  shapes.call = defs.define("call", std::move(call));
  shapes.author =
      defs.define("author", nullableSchema(listObject({{"uuid", nullableSchema(bracedUUIDSchema())},
                                                       {"display_name", nullableText()}})));
  return shapes;
}

// The record of pr_review_context: every component at once, each present or
// null by its completeness.
V reviewContextRecordSchema(definitions& defs, const reviewSharedShapes& shapes) {
  V completeness =
      defs.define("completeness", reviewCompletionSchema(true, shapes.call, shapes.reason));
  V::Object perComponent;
  for (std::string_view c : kReviewComponentNames)
    perComponent.emplace_back(std::string(c), completeness);
  V::Object props = {
      {"schema_version", o({{"type", s("string")}, {"const", s("review_context.v2")}})},
      {"snapshot", shapes.snapshot},
      {"revision_check", shapes.revisionCheck},
      {"metadata", listObject({{"id", positiveIntegerSchema()},
                               {"title", schemaOfType("string")},
                               {"state", schemaOfType("string")},
                               {"source_branch", nullableText()},
                               {"destination_branch", nullableText()},
                               {"author", shapes.author}})},
      {"description", looseRecord()},
      {"participants", looseList()}};
  for (std::string_view c : kPaged) props.emplace_back(std::string(c), looseList());
  props.emplace_back("diff", looseRecord());
  props.emplace_back("completeness", listObject(std::move(perComponent)));
  V record = listObject(std::move(props));
  V rules = V::MakeArray();
  for (std::string_view c : kReviewComponentNames) {
    const std::string name(c);
    rules.Push(rule(nestedAt({"completeness", name, "status"},
                             o({{"enum", strings({"complete", "partial"})}})),
                    propertySchema(name, notNull()), propertySchema(name, schemaOfType("null"))));
  }
  record.Set("allOf", std::move(rules));
  return record;
}

// The items of the paged components, in the order of their variants.
std::vector<std::pair<std::string, V>> reviewPagedItemSchemas(const V& author) {
  V file = listObject({{"old_path", nullableText()},
                       {"new_path", nullableText()},
                       {"status", schemaOfType("string")},
                       {"lines_added", nullableCount()},
                       {"lines_removed", nullableCount()},
                       {"next_call", narrowedCall("diff", {"path", "offset"})}});
  file.Set("anyOf", arr({propertySchema("old_path", nonEmptyString()),
                         propertySchema("new_path", nonEmptyString())}));
  V check = listObject({{"key", nonEmptyString()},
                        {"commit_hash", nullableText()},
                        {"state", nullableText()},
                        {"name", nullableText()},
                        {"description", nullableText()},
                        {"created_on", nullableText()},
                        {"updated_on", nullableText()}});
  V task = listObject({{"id", positiveIntegerSchema()},
                       {"state", nullableText()},
                       {"author", author},
                       {"body", nullableText()},
                       {"comment_id", nullableSchema(positiveIntegerSchema())},
                       {"created_on", nullableText()},
                       {"updated_on", nullableText()}});
  V reviewComment =
      listObject({{"comment", schemaOfType("object")},
                  {"body_next_call", nullableSchema(narrowedCall("comments", {"comment_id"}))}});
  reviewComment.Set(
      "if", nestedAt({"comment", "body_availability"},
                     o({{"enum", strings({"omitted_size_limit", "omitted_upstream_limit"})}})));
  reviewComment.Set("then", propertySchema("body_next_call", schemaOfType("object")));
  reviewComment.Set("else", propertySchema("body_next_call", schemaOfType("null")));
  std::vector<std::pair<std::string, V>> items;
  items.emplace_back("files", std::move(file));
  items.emplace_back("checks", std::move(check));
  items.emplace_back("tasks", std::move(task));
  items.emplace_back("comments", std::move(reviewComment));
  return items;
}

// The data of a diff window, with the coverage of the files it compared.
V reviewDiffDataSchema(const V& reason) {
  V reasonList = reviewArray(reason);
  reasonList.Set("uniqueItems", V::Bool(true));
  V fileCoverage = listObject({{"old_path", nullableText()},
                               {"new_path", nullableText()},
                               {"expected_added", nullableCount()},
                               {"expected_removed", nullableCount()},
                               {"observed_added", nullableCount()},
                               {"observed_removed", nullableCount()},
                               {"status", coverageStatus()},
                               {"reason_codes", reasonList}});
  const V coverageRules = coverageRule();
  for (const auto& [k, v] : coverageRules.Members()) fileCoverage.Set(k, v);
  V mismatched = reviewArray(schemaOfType("string"));
  mismatched.Set("maxItems", i(8));
  mismatched.Set("uniqueItems", V::Bool(true));
  V coverageFiles = reviewArray(std::move(fileCoverage));
  coverageFiles.Set("maxItems", i(100));
  V coverage = listObject({{"status", coverageStatus()},
                           {"reason_codes", reasonList},
                           {"manifest_complete", schemaOfType("boolean")},
                           {"expected_file_count", nullableCount()},
                           {"observed_file_count", nullableCount()},
                           {"compared_file_count", integerFrom(0)},
                           {"mismatched_paths", std::move(mismatched)},
                           {"mismatched_paths_total", nullableCount()},
                           {"files", std::move(coverageFiles)}});
  for (const auto& [k, v] : coverageRules.Members()) coverage.Set(k, v);
  return listObject({{"text", schemaOfType("string")},
                     {"offset", integerFrom(0)},
                     {"next_offset", integerFrom(0)},
                     {"has_more", schemaOfType("boolean")},
                     {"source_bytes", integerFrom(0)},
                     {"coverage", std::move(coverage)}});
}

// One variant of a component's record: its name, its data and its selection.
V reviewComponentVariantSchema(std::string component, V data, V path, V commentID) {
  return o({{"properties",
             o({{"component", constSchema(s(std::move(component)))},
                {"data", std::move(data)},
                {"selection", o({{"type", s("object")},
                                 {"properties", o({{"path", std::move(path)},
                                                   {"comment_id", std::move(commentID)}})}})}})}});
}

// What each component's data is: a page of its items, one comment, the
// description, the participants or a diff window.
V reviewComponentVariantSchemas(const reviewSharedShapes& shapes) {
  V variants = V::MakeArray();
  for (auto& [name, item] : reviewPagedItemSchemas(shapes.author)) {
    variants.Push(reviewComponentVariantSchema(name, nullableSchema(pageOf(std::move(item))),
                                         schemaOfType("null"), schemaOfType("null")));
  }
  variants.Push(reviewComponentVariantSchema(
      "comments", nullableSchema(listObject({{"item", schemaOfType("object")}})),
      schemaOfType("null"), positiveIntegerSchema()));
  variants.Push(reviewComponentVariantSchema(
      "description", nullableSchema(listObject({{"text", nullableText()}})), schemaOfType("null"),
      schemaOfType("null")));
  V participant = listObject({{"role", nullableText()},
                              {"approved", nullableSchema(schemaOfType("boolean"))},
                              {"state", nullableText()},
                              {"user", shapes.author}});
  variants.Push(reviewComponentVariantSchema(
      "participants", nullableSchema(listObject({{"items", reviewArray(std::move(participant))}})),
      schemaOfType("null"), schemaOfType("null")));
  variants.Push(reviewComponentVariantSchema(
      "diff", nullableSchema(reviewDiffDataSchema(shapes.reason)), nullableText(),
      schemaOfType("null")));
  return variants;
}

// The record of pr_review_read: one component, its selection and where the
// read goes on.
V reviewComponentRecordSchema(definitions& defs, const reviewSharedShapes& shapes) {
  defs.define("cursor", nonEmptyString());
  defs.define("page", pageSchema());
  V record = listObject(
      {{"schema_version", o({{"type", s("string")}, {"const", s("quinda.review-component.v1")}})},
       {"snapshot", shapes.snapshot},
       {"revision_check", shapes.revisionCheck},
       {"component", stringEnumSchema(kReviewComponentNames)},
       {"selection", listObject({{"path", nullableText()},
                                 {"comment_id", nullableSchema(positiveIntegerSchema())}})},
       {"data", V::MakeObject()},
       {"completeness", reviewCompletionSchema(false, shapes.call, shapes.reason)},
       {"next_call", nullableSchema(shapes.call)}});
  record.Set("oneOf", reviewComponentVariantSchemas(shapes));
  // A complete component names no further call (its data is there, by
  // the first of the relations below).
  record.Set("allOf", arr({rule(nestedAt({"completeness", "status"}, constSchema(s("complete"))),
                                propertySchema("next_call", schemaOfType("null")))}));
  addReviewFocusedRelations(record);
  return record;
}

}  // namespace

json::Value reviewOutputSchema(bool read, bool targeted) {
  // The tool list goes to the model with every request of an agent, and a
  // client compiles a validator of every output schema in it, so each shape
  // is written out once:
  // - what several places of one form share is a definition; what a form
  //   uses in one place stands there;
  // - a shape the list writes out elsewhere stands here by name only: the
  //   snapshot (the input schemas of the review tools), the comment (the
  //   output schema of pr_comments_list) and, in the overview, the reason
  //   codes, the continuation call and the components (the output schema of
  //   pr_review_read);
  // - a definition used in several places holds a reference of its own: a
  //   validator that writes a referenced schema without references out at
  //   each use (as Ajv, the SDK clients' validator, does) then compiles it
  //   once.
  definitions defs;
  const reviewSharedShapes shapes = defineSharedReviewShapes(defs, read, targeted);
  V record =
      read ? reviewComponentRecordSchema(defs, shapes) : reviewContextRecordSchema(defs, shapes);
  V envelope = o(
      {{"type", s("object")},
       {"additionalProperties", V::Bool(false)},
       {"required", strings({"context", "data", "schema_version", "warnings"})},
       {"properties", o({{"schema_version", o({{"type", s("string")}, {"const", s("quinda.v1")}})},
                         {"context", contextSchema()},
                         {"data", std::move(record)},
                         {"warnings", reviewArray(schemaOfType("string"))}})}});
  envelope.Set("$defs", o(std::move(defs.table)));
  return envelope;
}

json::Value reviewDeclaredOutputSchema(bool read, bool targeted) {
  return mcpDeclaredOutputSchema(reviewOutputSchema(read, targeted));
}

}  // namespace quinda::app
