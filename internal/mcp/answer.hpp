// The line of each answer the server writes: JSON-RPC 2.0 in compact JSON,
// masked while it is written. The transport's mask (WriteCloser::Mask) is
// the writer's filter, so every string, member name and number that spells
// a secret is written as a string of its masked text, and the line stays
// JSON whatever the secret: a ping's id that spells a token of digits is
// answered with the id "[redacted]", never with `"id":[redacted]`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/protocol.hpp"

namespace quinda::mcp {

// One answer on its way to the transport: its line, and the mask it was
// written with (the transport's Mask() when the line was made), so that
// the transport's last guard checks the line against that same mask
// (WriteCloser::Prepare) however many secrets it has learned since.
struct Answer {
  std::string line;
  std::shared_ptr<const json::StringFilter> mask;
};

// The answer to the request of this id, from what its method gave: the
// result, or the JSON-RPC error of the method's error. The text item of a
// tool result that repeats its structured content repeats it as masked,
// so that it still reads as that content. mask may be null: nothing masked.
std::string AnswerLine(const json::Value& id, const Result<MethodResult>& r,
                       const json::StringFilter* mask);
// A JSON-RPC error answer.
std::string ErrorLine(const json::Value& id, int code, std::string message,
                      const json::StringFilter* mask);

}  // namespace quinda::mcp
