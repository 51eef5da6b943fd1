// Presentations of the read commands on pull requests, tasks, comments,
// pipeline runs and steps: labelled detail lines, preview blocks ("text")
// and aligned columns ("table").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json/value.hpp"

namespace quinda::output {

// The body for a command's data and whether a presentation was used; it
// declines commands without one and data of an unexpected shape.
std::pair<std::string, bool> readPresentation(std::string_view command, const json::Value& data,
                                              bool table);

// Whether readPresentation has a presentation for the command's data.
bool hasPresentation(std::string_view command);

// Whether a record has the shape that the presentations of its kind expect.
bool readShape(std::string_view kind, const json::Value& record);

// One record as labelled lines.
std::string readDetail(std::string_view kind, const json::Value& record);

// Records as an aligned table with the list footer.
std::string readTable(std::string_view kind, const std::vector<const json::Value*>& records);

}  // namespace quinda::output
