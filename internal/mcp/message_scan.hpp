// A lexical pass over one message's text, fed in pieces as they are read:
// what parsing the message would take in memory, and the request id it
// carries, both known without building any value. A message can then be
// refused for its size with its own id before it costs the server anything,
// and one too long to be kept at all is still answered by its id.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace quinda::mcp {

class MessageScan {
 public:
  void Feed(std::string_view piece);

  size_t Bytes() const { return bytes_; }
  // An upper bound of the memory the message takes from the start of its
  // parse until its parsed value is gone: its text and json::ParseCost of
  // its bytes and of the values and members the scan counted.
  size_t Cost() const;
  // The "id" member of the top-level object, its key in any spelling, when
  // it is a string or number written in full (the last one, as the parse
  // reads a repeated key).
  std::optional<json::Value> Id() const;
  // What the scan itself holds in memory.
  size_t Kept() const;

 private:
  enum class IdState { None, Key, Colon, Value, Unreadable };

  // One byte inside a string, and one outside strings that is no space.
  void stringByte(char c);
  void structureByte(char c);
  // Ends the value of an "id" member being read: it is the id from now on.
  void finishId();

  size_t bytes_ = 0;
  size_t values_ = 1;  // every value and member begins the text or follows one of , : [ {
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool expectKey_ = false;  // a string at the top level now would be a key
  bool object_ = false;     // the text began with an object
  bool begun_ = false;
  // The top-level "id" member, as it is read.
  IdState idState_ = IdState::None;
  std::string key_;  // the top-level key being read, up to a few bytes as written
  std::string idText_, idCandidate_;
};

}  // namespace quinda::mcp
