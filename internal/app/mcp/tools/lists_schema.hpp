// The hand-built JSON Schemas of the three list tools: their arguments and
// their structured result, with every bound, nullable field and the exact
// continuation call. The review tools reuse pieces of the result schema, and
// every tool with an output schema declares it with the error record beside.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace quinda::app {

// {"type": type}.
json::Value schemaOfType(std::string type);
// A string that is one of values: {"type": "string", "enum": [values...]}.
json::Value stringEnumSchema(std::span<const std::string_view> values);
inline json::Value stringEnumSchema(std::initializer_list<std::string_view> values) {
  return stringEnumSchema(std::span<const std::string_view>(values.begin(), values.size()));
}

// schema or null: {"anyOf": [schema, {"type": "null"}]}, or schema with
// "null" beside its one type where nothing else of it could refuse a null.
json::Value nullableSchema(json::Value schema);
// An integer of at least 1.
json::Value positiveIntegerSchema();
// schema with its "description" set to text, for an argument of a tool.
json::Value describedSchema(json::Value schema, std::string_view text);
// The description of every argument that names a pull request.
inline constexpr std::string_view kPullRequestIdText = "positive pull request ID";
// A lower-case braced UUID.
json::Value bracedUUIDSchema();
// {"const": value}.
json::Value constSchema(json::Value value);
// A condition or consequence on one member: {"properties": {key: schema}}.
json::Value propertySchema(std::string key, json::Value schema);
// The closed object over properties: additionalProperties false and every
// property required, the names sorted by byte order.
json::Value listObject(json::Value::Object properties);

// The arguments of a continuation call, from the input schema of the tool
// it calls: the same members, closed and required alike, each with the
// schema of that argument without its description (which the tool's input
// schema, in the same tool list, gives once), so that a client checking the
// result checks the call it continues with as the server will.
json::Value continuationArguments(json::Value input);
// The repository argument of a version 2 connection: workspace/repository.
json::Value repositoryArgumentSchema();

// The command context of a result: only sources required; normalisedUUID
// asks for the lower-case braced repository UUID.
json::Value mcpContextSchema(bool normalisedUUID);

// The schema of one projected item of each list tool.
json::Value pullRequestItemSchema();
json::Value pipelineItemSchema();
json::Value commentItemSchema();

// The input schema of a list tool (a row of list_kinds.hpp).
json::Value mcpListInputSchema(std::string_view tool);

// The output schema of the tool; targeted is set on version 2 connections,
// whose continuation calls also carry repository.
json::Value mcpListOutputSchema(std::string_view tool, bool targeted);

// The agent error record ("quinda.mcp-error.v2") of a failed call.
json::Value mcpErrorRecordSchema();
// The output schema a tool declares: its success record or, for a failed
// call, the agent error record. Clients check the structured content of
// failed calls against the declared schema too, so a schema of the success
// record alone would hide every error from them. A "$defs" map of the
// success schema moves to the top, where its references resolve.
json::Value mcpDeclaredOutputSchema(json::Value success);

}  // namespace quinda::app
