// What a person or an agent supplies for a pull request, a comment or a task,
// turned into a Bitbucket request body, apart from any flag or terminal
// handling (authoring_input.hpp): the pull-request field set with its checks,
// the text body of comments and tasks, the identifier check and the preview
// of a pull-request change. The agent server's authoring tools call payload
// and textPayload and rely on exactly these checks and bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

// The largest text of one flag, file, pipe or body, and of the four
// pull-request fields together (256 KiB).
inline constexpr std::size_t kMaxAuthoringText = 262144;
// The largest preview of a pull-request change.
inline constexpr std::size_t kMaxAuthoringPreview = 2048;

// The fields of a pull request a change sets. Absent means not supplied (an
// edit leaves it unchanged); an empty text is a value (an empty description
// clears it).
struct prFields {
  std::optional<std::string> Title;
  std::optional<std::string> Source;
  std::optional<std::string> Destination;
  std::optional<std::string> Description;

  // Title, source and destination are required on create once the set is
  // final; every problem found is reported at once as invalid_authoring.
  Status validate(bool create, bool final) const;
};

// The request body of the fields, validated as a final set: "title",
// "description", "source" {"branch": {"name"}} and "destination" likewise,
// each only when supplied, keys in alphabetical order.
Result<json::Value> payload(const prFields& fields, bool create);

// {"content": {"raw": text}} with the text as supplied, or invalid_body.
Result<json::Value> textPayload(const std::string& text);

// Every argument is a positive decimal integer (an optional sign allowed)
// that fits in 64 bits, else invalid_id.
Status authoringIDs(const std::vector<std::string>& args);

// The lines a person confirms a pull-request change by: the action and the
// repository, the advanced fields the preview cannot show, the title, the
// branches and what happens to the description; at most 2048 bytes.
std::string authoringPreview(const std::string& action, const std::string& repository,
                             const json::Value& body);

}  // namespace quinda::app
