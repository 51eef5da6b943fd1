// The list tools' schemas.
#include "internal/app/mcp/tools/lists_schema.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "internal/app/mcp/server/recovery.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/mcp/tools/list_kinds.hpp"

namespace quinda::app {

namespace {

using json::Value;

Value str(std::string s) {
  return Value::String(std::move(s));
}
// Builds the JSON array for a "required" list or a list of types, keeping the order given.
Value names(std::initializer_list<const char*> keys) {
  Value::Array out;
  for (const char* k : keys) out.push_back(str(k));
  return Value::MakeArray(std::move(out));
}

// Shared by the cursor argument and by next_cursor in the output, so what we hand out and what we
// take back have the same bounds. listNext checks its cursor against kMCPCursorBytes instead; this
// maxLength must not fall below that limit, or a cursor we issued would fail its own schema.
Value cursorBounds() {
  return Value::MakeObject(
      {{"type", str("string")}, {"minLength", Value::Int(1)}, {"maxLength", Value::Int(4096)}});
}

Value cursorSchema() {
  return describedSchema(cursorBounds(),
                         "Copy next_cursor unchanged, or execute next_call. Omitted filters and "
                         "page size inherit validated cursor values.");
}

// Null is possible at three places: the person as a whole, the uuid and the display name. Both
// keys stay required by listObject, so an unknown name is sent as null and not left out.
Value personSchema() {
  return nullableSchema(listObject({{"uuid", nullableSchema(bracedUUIDSchema())},
                                    {"display_name", nullableSchema(schemaOfType("string"))}}));
}

}  // namespace

// The shape of a projected pull request. listObject requires each key, so a value Bitbucket did
// not give must be written as null, and a key added here must also be written by the projection.
Value pullRequestItemSchema() {
  const Value nstr = nullableSchema(schemaOfType("string"));
  const Value branch = listObject({{"branch", nstr}, {"hash", nstr}});
  return listObject({{"id", positiveIntegerSchema()},
                     {"title", schemaOfType("string")},
                     {"state", schemaOfType("string")},
                     {"source", branch},
                     {"destination", branch},
                     {"author", personSchema()},
                     {"created_on", nstr},
                     {"updated_on", nstr}});
}

Value pipelineItemSchema() {
  const Value nstr = nullableSchema(schemaOfType("string"));
  Value::Object props{{"uuid", bracedUUIDSchema()},
                      {"build_number", positiveIntegerSchema()},
                      {"state", schemaOfType("string")}};
  // These names are required like the three above, but each may be null, for example completed_on
  // while a pipeline still runs.
  for (const char* k : {"stage", "result", "ref_type", "ref_name", "commit_hash", "selector_type",
                        "selector_pattern", "created_on", "completed_on"}) {
    props.emplace_back(k, nstr);
  }
  return listObject(std::move(props));
}

// The shape of a projected comment, with two rules on top that tie body, body_availability and
// deleted together, which the member schemas alone cannot express.
Value commentItemSchema() {
  const Value nstr = nullableSchema(schemaOfType("string"));
  const Value nbool = nullableSchema(schemaOfType("boolean"));
  // Null for a comment that is not inline. Where the object is present, path must be a string,
  // while each line number may be null by itself.
  Value inline_ =
      nullableSchema(listObject({{"path", schemaOfType("string")},
                                 {"from", nullableSchema(positiveIntegerSchema())},
                                 {"to", nullableSchema(positiveIntegerSchema())},
                                 {"start_from", nullableSchema(positiveIntegerSchema())},
                                 {"start_to", nullableSchema(positiveIntegerSchema())}}));
  Value comment = listObject({{"id", positiveIntegerSchema()},
                              {"parent_id", nullableSchema(positiveIntegerSchema())},
                              {"author", personSchema()},
                              {"created_on", nstr},
                              {"updated_on", nstr},
                              {"deleted", nbool},
                              {"resolved", nbool},
                              {"inline", std::move(inline_)},
                              {"body", nstr},
                              {"body_availability", stringEnumSchema(kBodyAvailabilities)}});
  // A body is a string exactly when its availability is "available". What shedBodies writes, a
  // null body with "omitted_size_limit", passes; a body left in place beside that value would fail
  // the "else" branch.
  Value bodyRule =
      Value::MakeObject({{"if", propertySchema("body_availability", constSchema(str("available")))},
                         {"then", propertySchema("body", schemaOfType("string"))},
                         {"else", propertySchema("body", schemaOfType("null"))}});
  // There is no "else": with deleted false or null the availability is free. Taken with the rule
  // above, a deleted comment has the availability "deleted" and therefore a null body.
  Value deletedRule = Value::MakeObject(
      {{"if", propertySchema("deleted", constSchema(Value::Bool(true)))},
       {"then", propertySchema("body_availability", constSchema(str("deleted")))}});
  // A schema object holds one if/then/else, so each rule needs its own subschema under "allOf".
  // Set after listObject, which would otherwise treat it as a property.
  comment.Set("allOf", Value::MakeArray({std::move(bodyRule), std::move(deletedRule)}));
  return comment;
}

Value schemaOfType(std::string type) {
  return Value::MakeObject({{"type", Value::String(std::move(type))}});
}

// Lets a schema accept null as well. {"type": "integer", "minimum": 1} becomes {"type":
// ["integer", "null"], "minimum": 1}, since "minimum" ignores null; an enum of strings is wrapped
// in "anyOf" instead, because the enum would still refuse null.
Value nullableSchema(Value schema) {
  // A schema of one type whose other keywords bind only values of that type
  // takes null as a second type: the same values, in fewer bytes.
  const Value* type = schema.Find("type");
  // A missing type, or one that is already a list, is not plain and takes the "anyOf" form. The
  // keywords below apply to a value of whatever type, so one of them is enough to rule out the
  // short form.
  bool plain = type != nullptr && type->IsString();
  for (const char* key : {"enum", "const", "anyOf", "oneOf", "allOf", "not", "if", "$ref"}) {
    plain = plain && schema.Find(key) == nullptr;
  }
  if (plain) {
    // The type is copied into the new array before Set replaces the member that the pointer refers
    // to; the pointer is not to be read after this.
    schema.Set("type", Value::MakeArray({*type, str("null")}));
    return schema;
  }
  return Value::MakeObject(
      {{"anyOf", Value::MakeArray({std::move(schema), schemaOfType("null")})}});
}

Value describedSchema(Value schema, std::string_view text) {
  schema.Set("description", Value::String(std::string(text)));
  return schema;
}

Value positiveIntegerSchema() {
  return Value::MakeObject({{"type", str("integer")}, {"minimum", Value::Int(1)}});
}

// The braces are part of the value and the hex digits are lowercase, so a UUID must be normalised
// before it is put in a result. The anchors are needed because a JSON Schema pattern otherwise
// matches anywhere in the string.
Value bracedUUIDSchema() {
  return Value::MakeObject(
      {{"type", str("string")},
       {"pattern", str(R"(^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$)")}});
}

Value constSchema(Value value) {
  return Value::MakeObject({{"const", std::move(value)}});
}

// Constrains one key and says nothing about the others. "properties" ignores an absent key, so as
// an "if" this also holds for an object without it; the comment rules depend on listObject
// requiring the keys they test.
Value propertySchema(std::string key, Value schema) {
  return Value::MakeObject(
      {{"properties", Value::MakeObject({{std::move(key), std::move(schema)}})}});
}

// The values must not be empty: an empty enum accepts nothing.
Value stringEnumSchema(std::span<const std::string_view> values) {
  Value::Array items;
  for (std::string_view v : values) items.push_back(Value::String(std::string(v)));
  return Value::MakeObject(
      {{"type", Value::String("string")}, {"enum", Value::MakeArray(std::move(items))}});
}

// A closed object whose properties are all required, so an optional value has to be nullable and
// cannot be absent. The names are sorted to keep "required" independent of the order of
// declaration: title, id gives ["id", "title"]. fewerChecks recognises this form and shortens it.
json::Value listObject(json::Value::Object properties) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : properties) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Value::Array required;
  for (std::string& k : keys) required.push_back(str(std::move(k)));
  return Value::MakeObject({{"type", str("object")},
                            {"additionalProperties", Value::Bool(false)},
                            {"properties", Value::MakeObject(std::move(properties))},
                            {"required", Value::MakeArray(std::move(required))}});
}

// Reuses an input schema for the arguments of next_call, without the texts meant for a model
// choosing arguments. Descriptions go from the direct properties; deeper ones would stay. The
// schema is taken by value, so the caller's own is untouched.
json::Value continuationArguments(json::Value input) {
  if (Value* props = input.Find("properties"); props != nullptr && props->IsObject()) {
    for (auto& [name, prop] : props->Members()) {
      if (prop.IsObject()) {
        std::erase_if(prop.MemberList(),
                      [](const Value::Member& m) { return m.first == "description"; });
      }
    }
  }
  return input;
}

json::Value repositoryArgumentSchema() {
  return Value::MakeObject(
      {{"type", str("string")}, {"minLength", Value::Int(3)}, {"maxLength", Value::Int(257)}});
}

// Only sources must be present, and it may be null; the other members can be left out. Because not
// all members are required, fewerChecks leaves this "required" list as it is.
json::Value mcpContextSchema(bool normalisedUUID) {
  return Value::MakeObject(
      {{"type", str("object")},
       {"additionalProperties", Value::Bool(false)},
       {"required", names({"sources"})},
       {"properties",
        Value::MakeObject(
            {{"profile", schemaOfType("string")},
             {"repository", schemaOfType("string")},
             {"repository_uuid", normalisedUUID ? bracedUUIDSchema() : schemaOfType("string")},
             {"sources",
              Value::MakeObject({{"type", names({"object", "null"})},
                                 {"additionalProperties", schemaOfType("string")}})}})}});
}

// The bounds match what listCallOf and applyListDefaults check, so a change to one side needs the
// other. page_size starts at 1 here, while the code reads 0 as "not given" and takes the cursor's
// size or 25.
json::Value mcpListInputSchema(std::string_view tool) {
  const mcpListKind& kind = mcpListKindOf(tool);
  Value::Object props{
      {"page_size", describedSchema(Value::MakeObject({{"type", str("integer")},
                                                       {"minimum", Value::Int(1)},
                                                       {"maximum", Value::Int(kind.pageMaximum)}}),
                                    "Items per page.")},
      {"cursor", cursorSchema()}};
  Value required = Value::MakeArray();
  if (!kind.filter.empty()) {
    props.emplace_back(std::string(kind.filter),
                       describedSchema(stringEnumSchema(kind.filterValues), kind.filterText));
  }
  if (kind.perPullRequest) {
    props.emplace_back("pull_request_id",
                       describedSchema(positiveIntegerSchema(), kPullRequestIdText));
    // Replaces the empty list as a whole; a further required argument would have to be added to
    // it, not assigned over it.
    required = names({"pull_request_id"});
  }
  return Value::MakeObject({{"type", str("object")},
                            {"additionalProperties", Value::Bool(false)},
                            {"properties", Value::MakeObject(std::move(props))},
                            {"required", std::move(required)}});
}

// Describes what listResult and listNext build, so the conditions here must follow theirs.
// targeted must agree with whether mcpList is given targets; addMCPLists derives both from the
// connection.
json::Value mcpListOutputSchema(std::string_view tool, bool targeted) {
  const mcpListKind& kind = mcpListKindOf(tool);
  Value arguments = continuationArguments(mcpListInputSchema(tool));
  // Stricter than the input schema: a call may omit these, but listNext writes both into each
  // next_call.
  Value required = names({"cursor", "page_size"});
  // listNext leaves an empty filter out unless the row has filterAlways, so in other rows the
  // filter stays permitted but not required.
  if (!kind.filter.empty() && kind.filterAlways) required.Push(str(std::string(kind.filter)));
  if (kind.perPullRequest) required.Push(str("pull_request_id"));
  if (targeted) {
    // The list's own input schema has no repository property, and the arguments are closed, so
    // without this the repository that listNext adds would be refused.
    arguments.Find("properties")->Set("repository", repositoryArgumentSchema());
    required.Push(str("repository"));
  }
  arguments.Set("required", std::move(required));
  Value nextCall = listObject(
      {{"tool", Value::MakeObject({{"type", str("string")}, {"const", str(std::string(tool))}})},
       {"arguments", std::move(arguments)}});

  Value::Object dataProps{
      {"schema_version",
       Value::MakeObject({{"type", str("string")}, {"const", str(std::string(kMCPListSchema))}})},
      {"kind",
       Value::MakeObject({{"type", str("string")}, {"const", str(std::string(kind.kind))}})},
      {"items", Value::MakeObject({{"type", str("array")},
                                   {"items", kind.itemSchema()},
                                   {"maxItems", Value::Int(kind.pageMaximum)}})},
      {"has_more", schemaOfType("boolean")},
      {"next_cursor", nullableSchema(cursorBounds())},
      {"next_call", nullableSchema(std::move(nextCall))}};
  // Present under the same condition as in listResult, and required once listed. The maximum must
  // not be lower than the pageMaximum of a row with bodies, since a whole page may come without
  // them.
  if (kind.bodies) {
    dataProps.emplace_back("body_omissions", Value::MakeObject({{"type", str("integer")},
                                                                {"minimum", Value::Int(0)},
                                                                {"maximum", Value::Int(100)}}));
  }
  Value data = listObject(std::move(dataProps));
  // Ties has_more to the continuation: true with a null next_cursor fails "then", false with a
  // cursor fails "else". listNext sets cursor and call together or leaves both null, and
  // listResult derives has_more from the cursor.
  data.Set("if", Value::MakeObject(
                     {{"properties",
                       Value::MakeObject(
                           {{"has_more", Value::MakeObject({{"const", Value::Bool(true)}})}})}}));
  // Both members are typed above: "not null" is all the rule adds.
  data.Set("then", Value::MakeObject({{"properties",
                                       Value::MakeObject({{"next_cursor", schemaOfType("string")},
                                                          {"next_call", schemaOfType("object")}})}}));
  data.Set("else", Value::MakeObject(
                       {{"properties", Value::MakeObject({{"next_cursor", schemaOfType("null")},
                                                          {"next_call", schemaOfType("null")}})}}));

  // Normalised, because listResult overwrites the context's repository_uuid with the one ParseUUID
  // returned.
  Value context = mcpContextSchema(true);
  return listObject(
      {{"schema_version", Value::MakeObject({{"type", str("string")},
                                             {"const", str(std::string(kMCPResultSchema))}})},
       {"context", std::move(context)},
       {"data", std::move(data)},
       {"warnings",
        Value::MakeObject({{"type", str("array")}, {"items", schemaOfType("string")}})}});
}

// Left open, without "additionalProperties", so optional members pass. For the same reason
// fewerChecks keeps its "required" list: a count of members would prove nothing about which ones
// they are.
json::Value mcpErrorRecordSchema() {
  // The members every error record holds. What the optional ones, the
  // context and the target hold is the call's; a client acts on the code,
  // the message and the recovery steps.
  const Value text = schemaOfType("string");
  return Value::MakeObject(
      {{"type", str("object")},
       {"required",
        names({"schema_version", "code", "message", "retryable", "context", "target", "recovery"})},
       {"properties",
        Value::MakeObject(
            {{"schema_version", constSchema(str(std::string(kMCPErrorSchema)))},
             {"code", text},
             {"message", text},
             {"retryable", schemaOfType("boolean")},
             {"context", schemaOfType("object")},
             {"target", schemaOfType("object")},
             {"recovery", Value::MakeObject({{"type", str("array")},
                                             {"minItems", Value::Int(1)},
                                             {"items", schemaOfType("object")}})}})}});
}

namespace {

// Whether the value is of the JSON Schema type named.
bool ofSchemaType(const Value& v, std::string_view type) {
  if (type == "string") return v.IsString();
  if (type == "boolean") return v.IsBool();
  if (type == "null") return v.IsNull();
  if (type == "object") return v.IsObject();
  if (type == "array") return v.IsArray();
  if (type == "number") return v.IsNumber();
  // Judged by the number's text: 25 is an integer, 25.0 and 1e2 are not, although JSON Schema
  // counts them as such. The error is on the harmless side, as false merely keeps the "type"
  // keyword.
  if (type == "integer") {
    return v.IsNumber() && v.NumberText().find_first_of(".eE") == std::string_view::npos;
  }
  return false;
}

// A validator compiles a piece of code, and an error to report, for each
// check a schema asks for: the SDK clients' Ajv, which reports every error,
// writes about 400 bytes of JavaScript for each, and the time a client takes
// to compile a tool list follows them. Two forms ask for fewer checks of
// the same values:
// - an object that takes only its listed members and requires each of them
//   holds as many members as it lists (minProperties): the members it can
//   hold are only those, so that many are all of them;
// - a type beside a "const" or an "enum" whose values all have that type
//   adds nothing.
// An output schema is only read by validators and the agents' hosts; input
// schemas, which model APIs convert, keep their forms.
void fewerChecks(Value& schema) {
  // Reached for keywords that hold a list of schemas, such as "anyOf" and "allOf".
  if (schema.IsArray()) {
    for (Value& item : schema.Items()) fewerChecks(item);
    return;
  }
  // Boolean schemas, such as "additionalProperties": false, end here.
  if (!schema.IsObject()) return;
  Value::Object& members = schema.MemberList();
  for (auto& [key, value] : members) {
    // The keys of these maps are names, not keywords, so the walk goes straight to their values; a
    // property that happens to be called "type" or "items" is not mistaken for one. Values under
    // "const" and "enum" are data and are not visited.
    if (key == "properties" || key == "$defs" || key == "patternProperties") {
      if (value.IsObject()) {
        for (auto& [name, sub] : value.Members()) fewerChecks(sub);
      }
    } else if (key == "items" || key == "additionalProperties" || key == "not" || key == "if" ||
               key == "then" || key == "else" || key == "contains" || key == "propertyNames" ||
               key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") {
      fewerChecks(value);
    }
  }
  auto at = [&members](std::string_view key) {
    return std::find_if(members.begin(), members.end(),
                        [key](const Value::Member& m) { return m.first == key; });
  };
  const auto closed = at("additionalProperties");
  const auto props = at("properties");
  const auto required = at("required");
  // Equal counts and each required name found among the properties mean the two sets are the same,
  // provided "required" has no duplicates. personSchema's object, closed with two required
  // members, gets minProperties 2: one member is too few, and a foreign one is still refused. With
  // a single name the swap would trade one check for another, so it is left.
  if (closed != members.end() && closed->second.IsBool() && !closed->second.AsBool() &&
      props != members.end() && props->second.IsObject() && required != members.end() &&
      required->second.IsArray() && required->second.Items().size() > 1 &&
      required->second.Items().size() == props->second.Members().size() &&
      std::all_of(required->second.Items().begin(), required->second.Items().end(),
                  [&props](const Value& name) {
                    return name.IsString() && props->second.Find(name.Str()) != nullptr;
                  })) {
    // Read before the erase, which invalidates the iterators found above; "type" and the others
    // are therefore looked up only afterwards.
    const auto count = static_cast<int64_t>(required->second.Items().size());
    members.erase(required);
    members.emplace_back("minProperties", Value::Int(count));
  }
  const auto type = at("type");
  // A list of types, as nullableSchema produces, is left alone.
  if (type == members.end() || !type->second.IsString()) return;
  const std::string_view named = type->second.Str();
  const auto constant = at("const");
  const auto values = at("enum");
  // Either keyword suffices, since a value must satisfy both when both are there. {"type":
  // "string", "const": "x"} loses its type. An empty enum is excluded because all_of is true for
  // an empty range.
  const bool implied =
      (constant != members.end() && ofSchemaType(constant->second, named)) ||
      (values != members.end() && values->second.IsArray() && !values->second.Items().empty() &&
       std::all_of(values->second.Items().begin(), values->second.Items().end(),
                   [named](const Value& v) { return ofSchemaType(v, named); }));
  if (implied) members.erase(type);
}

}  // namespace

// A tool declares one output schema, but a call answers with a result or an error record, so the
// two become alternatives under a root of type object. The success schema must itself be an
// object, as its members are edited in place.
json::Value mcpDeclaredOutputSchema(json::Value success) {
  fewerChecks(success);
  Value out = Value::MakeObject({{"type", str("object")}});
  Value::Object& members = success.MemberList();
  // References of the form "#/$defs/..." resolve from the root of the document. Left inside an
  // "anyOf" branch the definitions would no longer be found, so they move up to the new root,
  // already shortened by the call above.
  if (auto defs = std::find_if(members.begin(), members.end(),
                               [](const Value::Member& m) { return m.first == "$defs"; });
      defs != members.end()) {
    out.Set("$defs", std::move(defs->second));
    members.erase(defs);
  }
  Value error = mcpErrorRecordSchema();
  fewerChecks(error);
  out.Set("anyOf", Value::MakeArray({std::move(success), std::move(error)}));
  return out;
}

}  // namespace quinda::app
