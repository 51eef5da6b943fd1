// JSON and write helpers shared by the result writer and the human renderer.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/output/sink.hpp"

namespace quinda::output {

// The value's JSON form as plain data: encoded compactly without HTML
// escaping and decoded again with numbers kept as text (a repeated key keeps
// its last value).
Result<json::Value> normalizeJSON(const json::Value& value);

// Compact JSON without HTML escaping, object keys in ascending order,
// ending with a line feed.
Result<std::string> encodedJSON(const json::Value& value);

// One write; the sink's error, or "short write" when it accepted fewer bytes.
Status writeBytes(Sink* sink, std::string_view bytes);

// The sentence that human error lines show for an outcome code.
std::string outcomeSentence(std::string_view outcome);

// The sentence that human error lines show before the command of a recovery
// action; empty for an action that is for scripts and agents only.
std::string_view actionSentence(std::string_view code);

// The human error-line form of a value: text as it is, other values as
// compact JSON with <, > and & escaped; sanitised, trimmed, and cut at 8192
// bytes on a character boundary with "...[truncated]" appended.
std::string humanValue(const json::Value& value);
std::string humanText(std::string_view text);

// The human error lines of an error (its public record), each ending in a line feed.
std::string humanErrorLines(const quinda::Error& err);

}  // namespace quinda::output
