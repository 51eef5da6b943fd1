#include "internal/json/parse.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/json/quote.hpp"
#include "internal/json/tokenizer.hpp"

namespace quinda::json {
namespace {

// Objects up to this many members are searched for repeated keys directly;
// larger ones get an index, so a huge object stays linear.
constexpr std::size_t kLinearKeys = 16;

// Open addressing over member positions: holds no copies of the keys, which
// it reads from the members themselves.
class KeyIndex {
 public:
  // The member position holding key, or npos.
  std::size_t Find(const Value::Object& members, std::string_view key) {
    if (slots_.empty() || count_ * 2 >= slots_.size()) Rebuild(members);
    for (std::size_t i = Hash(key) & mask_;; i = (i + 1) & mask_) {
      uint32_t at = slots_[i];
      if (at == kEmpty) return std::string::npos;
      if (members[at].first == key) return at;
    }
  }
  void Add(const Value::Object& members, std::size_t at) {
    if (slots_.empty()) return;  // built on first use from all members
    Insert(members[at].first, static_cast<uint32_t>(at));
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static std::size_t Hash(std::string_view s) { return std::hash<std::string_view>()(s); }
  void Insert(std::string_view key, uint32_t at) {
    std::size_t i = Hash(key) & mask_;
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = at;
    ++count_;
  }
  void Rebuild(const Value::Object& members) {
    std::size_t size = 64;
    while (size < members.size() * 4) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
    count_ = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      Insert(members[i].first, static_cast<uint32_t>(i));
    }
  }
  std::vector<uint32_t> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

struct Frame {
  Value* container;
  bool object;
  std::unique_ptr<KeyIndex> index;
};

// The items and members of the containers being read, one list per depth:
// a container gets its own storage once, at its end, in its exact size, and
// the list keeps its room for the next container at that depth, so the many
// small objects of an answer are not grown step by step. A large list
// hands over its storage whole instead of being moved again.
struct Pending {
  static constexpr std::size_t kHandOver = 1024;
  std::vector<Value::Array> items;
  std::vector<Value::Object> members;

  template <class List>
  static List& At(std::vector<List>& lists, std::size_t depth) {
    if (lists.size() <= depth) lists.resize(depth + 1);
    return lists[depth];
  }
  template <class List>
  static void Finish(List& from, List& to) {
    if (from.size() >= kHandOver) {
      to = std::move(from);
      from = List();
      return;
    }
    to.reserve(from.size());
    for (auto& e : from) to.push_back(std::move(e));
    from.clear();
  }
};

std::size_t FindKey(Frame& f, const Value::Object& members, std::string_view key) {
  if (!f.index) {
    if (members.size() < kLinearKeys) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return std::string::npos;
    }
    f.index = std::make_unique<KeyIndex>();
  }
  return f.index->Find(members, key);
}

void Remember(Frame& f, const Value::Object& members, std::size_t i) {
  if (f.index) f.index->Add(members, i);
}

}  // namespace

// Makes a value, null until now, into what a token says, in its place: the
// parser builds no temporary value to move into a container.
class ValueBuilder {
 public:
  static void Text(Value& at, std::string_view s) { at.v_.emplace<std::string>(s); }
  static void Number(Value& at, std::string_view s) {
    at.v_.emplace<Value::NumberText_>().text.assign(s);
  }
  static void Bool(Value& at, bool b) { at.v_.emplace<bool>(b); }
  static void Array(Value& at) { at.v_.emplace<Value::Array>(); }
  static void Object(Value& at) { at.v_.emplace<Value::Object>(); }
};

const Error& ErrInputTooLarge() {
  static const Error e = Error::Msg("json: input too large");
  return e;
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return Fail(Error::WithText(fmt::format("json: input exceeds {} bytes", options.max_bytes),
                                ErrInputTooLarge()));
  }
  Tokenizer tz(text, TokenizerOptions{options.require_utf8, options.max_depth});
  Value root;
  std::vector<Frame> stack;
  Pending pending;
  Value* slot = nullptr;  // where an object member's value goes, after its key
  Token tok;
  bool done = false;

  // The place of the next value of the innermost container (or the root),
  // holding null.
  auto place = [&]() -> Value& {
    if (stack.empty()) return root;
    if (!stack.back().object) return pending.items[stack.size() - 1].emplace_back();
    return *slot;
  };

  while (!done) {
    if (Status s = tz.Next(tok); !s) return Fail(s.error());
    switch (tok.kind) {
      case TokenKind::End:
        return Fail(MakeSyntaxError("unexpected end of JSON input", tok.offset));
      case TokenKind::BeginArray: {
        Pending::At(pending.items, stack.size()).clear();
        Value& at = place();
        ValueBuilder::Array(at);
        stack.push_back(Frame{&at, false, nullptr});
        continue;
      }
      case TokenKind::BeginObject: {
        Pending::At(pending.members, stack.size()).clear();
        Value& at = place();
        ValueBuilder::Object(at);
        stack.push_back(Frame{&at, true, nullptr});
        continue;
      }
      case TokenKind::EndArray:
        Pending::Finish(pending.items[stack.size() - 1], stack.back().container->Items());
        stack.pop_back();
        break;
      case TokenKind::EndObject:
        Pending::Finish(pending.members[stack.size() - 1], stack.back().container->Members());
        stack.pop_back();
        break;
      case TokenKind::Key: {
        Frame& f = stack.back();
        Value::Object& members = pending.members[stack.size() - 1];
        if (options.duplicates != Duplicates::Keep) {
          std::size_t at = FindKey(f, members, tok.text);
          if (at != std::string::npos) {
            if (options.duplicates == Duplicates::Refuse) {
              return Fail(MakeSyntaxError("duplicate object key " + Quote(tok.text), tok.offset));
            }
            members[at].second = Value();
            slot = &members[at].second;
            continue;
          }
        }
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(tok.text),
                             std::forward_as_tuple());
        Remember(f, members, members.size() - 1);
        slot = &members.back().second;
        continue;
      }
      case TokenKind::String:
        ValueBuilder::Text(place(), tok.text);
        break;
      case TokenKind::Number:
        ValueBuilder::Number(place(), tok.text);
        break;
      case TokenKind::True:
        ValueBuilder::Bool(place(), true);
        break;
      case TokenKind::False:
        ValueBuilder::Bool(place(), false);
        break;
      case TokenKind::Null:
        place();
        break;
    }
    done = stack.empty();
  }

  if (!options.allow_trailing) {
    int c = tz.PeekByte();
    if (c >= 0) {
      return Fail(MakeSyntaxError("invalid character " + QuoteChar(static_cast<unsigned char>(c)) +
                                      " after top-level value",
                                  tz.Offset()));
    }
  }
  return root;
}

}  // namespace quinda::json
