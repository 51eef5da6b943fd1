#include "internal/json/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/json/key_index.hpp"
#include "internal/json/tokenizer.hpp"

namespace quinda::json {
namespace {

struct Frame {
  Value* container;
  bool object;
  const Shape* shape;  // what of the container is built; null: all of it
  void* list;          // its values so far: a Value::Array or PendingMembers
  Value::Array& Items() const { return *static_cast<Value::Array*>(list); }
  ValueBuilder::PendingMembers& Members() const {
    return *static_cast<ValueBuilder::PendingMembers*>(list);
  }
};

// The shape that a container opened where a value of shape s goes keeps:
// none (the whole container) when s describes the other kind.
const Shape* Opened(const Shape* s, bool object) {
  if (s == nullptr || (s->of != Shape::Of::List) != object) return nullptr;
  return s;
}

// The items and members of the containers being read, one list per depth:
// a container gets its own storage once, at its end, in its exact size, in
// the parse's arena, and the list keeps its room for the next container at
// that depth, so the many small objects of an answer are not grown step by
// step. A large list hands over its storage whole instead of being moved
// again.
struct Pending {
  explicit Pending(Arena& a) : arena(a) {}
  Arena& arena;
  // Deques: a list once made stays where it is (a list moved would hold a
  // share of the arena, which a list handed over as it is must not).
  std::deque<Value::Array> items;
  std::deque<ValueBuilder::PendingMembers> members;
  // Of the container open at each depth: whether something in it needs
  // ending on its own (a key too long to be kept in its string).
  std::vector<uint8_t> unsealed;

  void Open(std::size_t depth) {
    if (unsealed.size() <= depth) unsealed.resize(depth + 1);
    unsealed[depth] = 0;
  }
  // Closes the container at depth, which stands at `at`, in the arena.
  template <class List>
  void Close(Value& at, List& from, std::size_t depth) {
    ValueBuilder::Close(at, from, arena, unsealed[depth] == 0);
    if (depth > 0 && ValueBuilder::NeedsEnding(at)) unsealed[depth - 1] = 1;
  }

  template <class List>
  List& At(std::deque<List>& lists, std::size_t depth) {
    using A = typename List::allocator_type;
    while (lists.size() <= depth) lists.emplace_back(A(&arena, ValueBuilder::PendingFlags<List>()));
    return lists[depth];
  }
};

// The plain integers that follow in a list, the items of the longest lists,
// are counted before they are read, so a run of millions takes its room once
// instead of doubling its way there (which wrote twice its memory, all of it
// fresh pages). The room still at least doubles, so short runs between other
// items grow the list as often as before.
void TakeIntegerItems(Tokenizer& tz, Value::Array& items, Arena& arena) {
  const std::size_t more = tz.CountIntegerItems();
  if (more == 0) return;
  if (items.size() + more > items.capacity()) {
    ValueBuilder::Reserve(items, std::max(items.size() + more, items.capacity() * 2), arena);
  }
  std::string_view n;
  while (tz.NextIntegerItem(n)) ValueBuilder::Number(items.emplace_back(), n, arena);
}

// Whether part is a view of text.
bool InText(std::string_view part, std::string_view text) {
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  return at >= begin && at + part.size() <= begin + text.size();
}

// The longest key that a string keeps in itself, off the heap.
const std::size_t kShortKey = std::string().capacity();

// The items of a list that follow as empty arrays and objects, the items of
// long lists of them, read at once.
void TakeEmptyItems(Tokenizer& tz, Value::Array& items, Arena& arena) {
  char open;
  while (tz.NextEmptyItem(open)) {
    Value& at = ValueBuilder::Append(items, arena);
    if (open == '{') {
      ValueBuilder::Object(at);
    } else {
      ValueBuilder::Array(at);
    }
  }
}

// The parse's arena, whose share the parse gives up at its end: the value it
// gives holds its own.
struct ArenaShare {
  Arena* arena;
  ~ArenaShare() {
    arena->Seal();
    arena->DropShare();
  }
};

}  // namespace

const std::pair<std::string_view, Shape::Ref>* Shape::Field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.first == key) return &f;
  }
  for (const auto& f : fields) {
    if (ascii::EqualFold(f.first, key)) return &f;
  }
  return nullptr;
}

const Error& ErrInputTooLarge() {
  static const Error e = Error::Msg("json: input too large");
  return e;
}

Status CheckInputSize(std::string_view text, const ParseOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return Fail(Error::WithText(fmt::format("json: input exceeds {} bytes", options.max_bytes),
                                ErrInputTooLarge()));
  }
  return {};
}

std::size_t ParseCost(std::size_t bytes, std::size_t values) {
  // Per byte: the parsed strings, numbers and keys, and the tokenizer's room
  // for unescaping the longest string, which grows by doubling.
  constexpr std::size_t kPerByte = 3;
  // Per value or member, three places in a list (a member's, the larger):
  // the container's own list, made in its exact size at its end, and
  // Pending's list at its depth, which grows by doubling and keeps its room
  // for the next container there (a member's there takes two thirds of a
  // member's place, and its old room goes as it grows; an item's old room
  // stays in the arena, but a long list of items is handed over as it is,
  // and an item takes a third of a member's place); and an object's key
  // index, up to 32 bytes a member.
  constexpr std::size_t kPerValue = 3 * sizeof(Value::Member) + 32;
  return bytes * kPerByte + values * kPerValue;
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  return Parse(text, options, nullptr);
}

Result<Value> Parse(std::string_view text, const ParseOptions& options, const Shape* shape) {
  if (Status s = CheckInputSize(text, options); !s) return Fail(s.error());
  if (options.duplicates == Duplicates::Refuse) shape = nullptr;
  Tokenizer tz(text, TokenizerOptions{options.require_utf8, options.max_depth});
  const ArenaShare share{Arena::Make(text.size())};  // goes after every value below
  Arena& arena = *share.arena;
  Value root;
  std::vector<Frame> stack;
  Pending pending(arena);
  std::vector<KeyIndex> keys;           // of the open objects, by depth, when repeats matter
  Value* slot = nullptr;                // where an object member's value goes, after its key
  const Shape* member_shape = nullptr;  // the shape of that value
  Token tok;
  bool done = false;

  // The shape of the next value of the innermost container (or the root).
  auto next_shape = [&]() -> const Shape* {
    if (stack.empty()) return shape;
    const Frame& f = stack.back();
    if (f.object) return member_shape;
    return f.shape == nullptr ? nullptr : Shape::Deref(f.shape->inner);
  };

  // The place of the next value of the innermost container (or the root),
  // holding null.
  auto place = [&]() -> Value& {
    if (stack.empty()) return root;
    if (!stack.back().object) return ValueBuilder::Append(stack.back().Items(), arena);
    return *slot;
  };

  while (!done) {
    if (Status s = tz.Need(tok); !s) return Fail(s.error());
    switch (tok.kind) {
      case TokenKind::End:  // Need leaves none
        break;
      case TokenKind::BeginArray: {
        const Shape* kept = Opened(next_shape(), false);
        Value::Array& items = pending.At(pending.items, stack.size());
        items.clear();
        pending.Open(stack.size());
        Value& at = place();
        ValueBuilder::Array(at);
        stack.push_back(Frame{&at, false, kept, &items});
        continue;
      }
      case TokenKind::BeginObject: {
        const Shape* kept = Opened(next_shape(), true);
        ValueBuilder::PendingMembers& members = pending.At(pending.members, stack.size());
        members.clear();
        pending.Open(stack.size());
        if (options.duplicates != Duplicates::Keep) {
          if (keys.size() <= stack.size()) keys.resize(stack.size() + 1);
          keys[stack.size()].Clear();
        }
        Value& at = place();
        ValueBuilder::Object(at);
        stack.push_back(Frame{&at, true, kept, &members});
        continue;
      }
      case TokenKind::EndArray:
        pending.Close(*stack.back().container, stack.back().Items(), stack.size() - 1);
        stack.pop_back();
        break;
      case TokenKind::EndObject:
        pending.Close(*stack.back().container, stack.back().Members(), stack.size() - 1);
        stack.pop_back();
        break;
      case TokenKind::Key: {
        Frame& f = stack.back();
        ValueBuilder::PendingMembers& members = f.Members();
        slot = nullptr;
        auto key_at = [&members](std::size_t i) -> std::string_view { return members[i].first; };
        if (options.duplicates != Duplicates::Keep) {
          std::size_t at = keys[stack.size() - 1].Find(tok.text, members.size(), key_at);
          if (at != KeyIndex::kNone) {
            if (options.duplicates == Duplicates::Refuse) {
              return Fail(DuplicateKeyError(tok.text, tok.offset));
            }
            members[at].second = Value();
            slot = &members[at].second;
          }
        }
        if (slot == nullptr) {
          std::string_view& key = ValueBuilder::Append(members, arena).first;
          key = tok.text;
          if (!InText(key, text)) {  // decoded: the tokenizer's own, until its next token
            auto* copy = static_cast<char*>(arena.Take(key.size(), 1));
            if (!key.empty()) std::memcpy(copy, key.data(), key.size());
            key = std::string_view(copy, key.size());
          }
          if (key.size() > kShortKey) pending.unsealed[stack.size() - 1] = 1;
          if (options.duplicates != Duplicates::Keep) {
            keys[stack.size() - 1].Added(members.size() - 1, key_at);
          }
          slot = &members.back().second;
        }
        member_shape = nullptr;
        if (f.shape != nullptr) {
          if (f.shape->of == Shape::Of::Map) {
            member_shape = Shape::Deref(f.shape->inner);
          } else if (const auto* field = f.shape->Field(tok.text)) {
            member_shape = Shape::Deref(field->second);
          } else if (Status s = tz.Need(tok); !s) {
            return Fail(s.error());
          } else if (Status skipped = tz.SkipValue(tok); !skipped) {
            return Fail(skipped.error());
          }  // a member the shape leaves out keeps its key and stands as null
        }
        continue;
      }
      case TokenKind::String:
        if (stack.empty()) {
          ValueBuilder::Text(root, tok.text);  // a value of its own, in no list
        } else {
          ValueBuilder::Text(place(), tok.text, arena);
        }
        break;
      case TokenKind::Number:
        if (stack.empty()) {
          ValueBuilder::Number(root, tok.text);
        } else {
          ValueBuilder::Number(place(), tok.text, arena);
        }
        if (!stack.empty() && !stack.back().object) {
          TakeIntegerItems(tz, stack.back().Items(), arena);
        }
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
    if (!done && !stack.back().object) TakeEmptyItems(tz, stack.back().Items(), arena);
  }

  if (!options.allow_trailing) {
    if (Status s = tz.ExpectEnd(); !s) return Fail(s.error());
  }
  return root;
}

}  // namespace quinda::json
