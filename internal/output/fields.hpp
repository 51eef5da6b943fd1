// Single facts read out of Bitbucket records (pull requests, pipeline runs
// and steps, comments, tasks) in generic JSON form, condensed for one line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace quinda::output {

// The value at a key path: a text gives itself, a number its exact text,
// anything else (or nothing there) the empty text. Not trimmed or sanitised.
std::string pathText(const json::Value& record, std::initializer_list<std::string_view> path);

// A one-line summary of the record's state; never empty.
std::string status(const json::Value& record);
// "Step" for steps; "Build #<n>" or "Pipeline" for runs.
std::string runLabel(std::string_view kind, const json::Value& record);
// Who wrote a comment ("user") or task ("creator"); empty when unknown.
std::string author(std::string_view kind, const json::Value& record);
// "source -> destination", or empty unless both are known.
std::string branchNames(const json::Value& record);
// What a pipeline run was run for; may be empty.
std::string targetName(const json::Value& record);
// Appends the reply and inline-location lines of a comment.
void commentContext(std::string& out, const json::Value& record);

}  // namespace quinda::output
