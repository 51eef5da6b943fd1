#include "internal/mcp/message_scan.hpp"

#include "internal/json/parse.hpp"

namespace quinda::mcp {

namespace {

// The longest id text kept for an answer; a longer id is not read. The
// reader counts what a scan keeps among the bytes it holds.
constexpr size_t kMaxIdText = 65536;
// The longest top-level key text read as a possible "id": room for each of
// its letters written as a \u escape.
constexpr size_t kMaxKeyText = 12;

// Whether the text between the quotes of a key, as written, is "id" in any
// spelling of escapes.
bool isIdKey(const std::string& raw) {
  if (raw == "id") return true;
  if (raw.size() > kMaxKeyText || raw.find('\\') == std::string::npos) return false;
  auto key = json::Parse("\"" + raw + "\"");
  return key && key->IsString() && key->Str() == "id";
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

size_t MessageScan::Kept() const {
  // What a text took beyond the room inside the string itself.
  auto heap = [](const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() : 0;
  };
  return heap(idText_) + heap(idCandidate_) + heap(key_);
}

size_t MessageScan::Cost() const {
  // The text itself while it is parsed, and what the parse takes beside it.
  return bytes_ + json::ParseCost(bytes_, values_);
}

void MessageScan::Feed(std::string_view piece) {
  bytes_ += piece.size();
  for (char c : piece) {
    if (inString_) {
      stringByte(c);
    } else if (space(c)) {
      if (idState_ == IdState::Value && !idCandidate_.empty()) finishId();
    } else {
      if (!begun_) {
        begun_ = true;
        object_ = c == '{';
      }
      structureByte(c);
    }
  }
}

void MessageScan::finishId() {
  idText_ = std::move(idCandidate_);
  idCandidate_.clear();
  idState_ = IdState::None;
}

void MessageScan::stringByte(char c) {
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    inString_ = false;
  }
  if (idState_ == IdState::Key) {
    if (inString_) {
      if (key_.size() <= kMaxKeyText) key_.push_back(c);
    } else {
      idState_ = isIdKey(key_) ? IdState::Colon : IdState::None;
    }
  } else if (idState_ == IdState::Value) {
    if (idCandidate_.size() >= kMaxIdText) {
      idState_ = IdState::Unreadable;
    } else {
      idCandidate_.push_back(c);
      if (!inString_) finishId();
    }
  }
}

void MessageScan::structureByte(char c) {
  switch (c) {
    case '"':
      inString_ = true;
      if (depth_ == 1 && object_ && expectKey_) {
        expectKey_ = false;
        key_.clear();
        idState_ = IdState::Key;
      } else if (depth_ == 1 && idState_ == IdState::Value && idCandidate_.empty()) {
        idCandidate_.push_back(c);
      }
      break;
    case '{':
    case '[':
      ++values_;
      ++depth_;
      if (depth_ == 1) expectKey_ = c == '{';
      // An id that is an object or an array is no id an answer can carry.
      if (depth_ == 2 && idState_ == IdState::Value) idState_ = IdState::Unreadable;
      break;
    case '}':
    case ']':
      if (depth_ == 1 && idState_ == IdState::Value && !idCandidate_.empty()) finishId();
      if (depth_ > 0) --depth_;
      break;
    case ',':
      ++values_;
      if (depth_ == 1) {
        if (idState_ == IdState::Value && !idCandidate_.empty()) finishId();
        if (idState_ == IdState::Unreadable) {
          idText_.clear();
          idCandidate_.clear();
          idState_ = IdState::None;
        }
        expectKey_ = object_;
      }
      break;
    case ':':
      ++values_;
      if (depth_ == 1 && idState_ == IdState::Colon) {
        idState_ = IdState::Value;
        idCandidate_.clear();
      }
      break;
    default:
      if (depth_ == 1 && idState_ == IdState::Value) {
        if (idCandidate_.size() >= kMaxIdText) {
          idState_ = IdState::Unreadable;
        } else {
          idCandidate_.push_back(c);
        }
      }
      break;
  }
}

std::optional<json::Value> MessageScan::Id() const {
  // An id member still being read when the text ended, or one that could
  // not be read, leaves none.
  if (idText_.empty() || idState_ == IdState::Unreadable || idState_ == IdState::Value) {
    return std::nullopt;
  }
  auto id = json::Parse(idText_);
  if (!id || !(id->IsString() || id->IsNumber())) return std::nullopt;
  return std::move(*id);
}

}  // namespace quinda::mcp
