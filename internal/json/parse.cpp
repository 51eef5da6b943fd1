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
#include "internal/json/direct_walk.hpp"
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
  // The lists of each depth, in a deque: a list once made stays where it is
  // (a list moved would hold a share of the arena, which a list handed over
  // as it is must not).
  template <class List>
  struct Lists {
    std::deque<List> made;
    std::size_t count = 0;  // made.size(), which a deque counts the long way
  };
  Lists<Value::Array> items;
  Lists<ValueBuilder::PendingMembers> members;
  // Of the container open at each depth: whether something in it needs
  // ending on its own (a container below it that is not sealed).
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

  // The list of a depth, made when the text first goes that deep.
  template <class List>
  [[gnu::always_inline]] List& At(Lists<List>& lists, std::size_t depth) {
    if (depth >= lists.count) [[unlikely]] {
      Add(lists, depth);
    }
    return lists.made[depth];
  }
  template <class List>
  [[gnu::noinline]] void Add(Lists<List>& lists, std::size_t depth) {
    using A = typename List::allocator_type;
    while (lists.made.size() <= depth) {
      lists.made.emplace_back(A(&arena, ValueBuilder::PendingFlags<List>()));
    }
    lists.count = lists.made.size();
  }
};

// The runs of items the longest lists are made of, plain integers and empty
// arrays and objects: the first few are read as they come, and a run longer
// than that is counted before the rest is read, so a run of millions takes
// its room once instead of doubling its way there (which wrote twice its
// memory, all of it fresh pages, and moved every item again at each step).
// The room still at least doubles, so short runs between other items grow
// the list as often as before.
constexpr std::size_t kReadBeforeCounting = 16;
template <class Run, class Source>
void TakeRun(Source& source, Value::Array& items, Arena& arena) {
  Run run;
  for (std::size_t k = 0; k < kReadBeforeCounting; ++k) {
    if (!run.Next(source)) return;
    run.Put(ValueBuilder::Append(items, arena), arena);
  }
  const std::size_t more = Run::Count(source);
  if (more == 0) return;
  if (items.size() + more > items.capacity()) {
    ValueBuilder::Reserve(items, std::max(items.size() + more, items.capacity() * 2), arena);
  }
  while (run.Next(source)) run.Put(items.emplace_back(), arena);
}

// Where a run is read from: the tokenizer where it stands, or a place in
// its text for a reader that walks the grammar itself, in a list open at a
// depth.
struct TextAt {
  const Tokenizer& tz;
  std::size_t& at;
  std::size_t depth;
};

// A run of plain integers.
struct IntegerRun {
  std::string_view text;
  bool Next(Tokenizer& tz) { return tz.NextIntegerItem(text); }
  bool Next(TextAt& t) { return t.tz.NextIntegerItemAt(t.at, text); }
  static std::size_t Count(const Tokenizer& tz) { return tz.CountIntegerItems(); }
  static std::size_t Count(const TextAt& t) { return t.tz.CountIntegerItemsAt(t.at); }
  void Put(Value& at, Arena& arena) const { ValueBuilder::Number(at, text, arena); }
};

// A run of empty arrays and objects.
struct EmptyRun {
  char open = 0;
  bool Next(Tokenizer& tz) { return tz.NextEmptyItem(open); }
  bool Next(TextAt& t) { return t.tz.NextEmptyItemAt(t.at, t.depth, open); }
  static std::size_t Count(const Tokenizer& tz) { return tz.CountEmptyItems(); }
  static std::size_t Count(const TextAt& t) { return t.tz.CountEmptyItemsAt(t.at, t.depth); }
  void Put(Value& at, Arena&) const {
    if (open == '{') {
      ValueBuilder::Object(at);
    } else {
      ValueBuilder::Array(at);
    }
  }
};

// Whether part is a view of text.
bool InText(std::string_view part, std::string_view text) {
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  return at >= begin && at + part.size() <= begin + text.size();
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

// The tree of one parse, built step by step as a reader walks the text:
// the containers being read stand on a stack of frames, and a member's
// value goes to slot, after its key. What the steps build is the same
// whichever reader walks the grammar.
class TreeBuilder {
 protected:
  TreeBuilder(std::string_view text, const ParseOptions& options, const Shape* shape,
              Arena& arena)
      : text_(text), options_(options), shape_(shape), arena_(arena), pending_(arena) {}

  // The shape of the next value of the innermost container (or the root).
  [[gnu::always_inline]] const Shape* NextShape() const {
    if (stack_.empty()) return shape_;
    const Frame& f = stack_.back();
    if (f.object) return member_shape_;
    return f.shape == nullptr ? nullptr : Shape::Deref(f.shape->inner);
  }

  // Whether the innermost object's shape builds the value of the member of
  // this key, whose shape it then keeps; a member the shape leaves out is
  // read past, and keeps its key and stands as null.
  [[gnu::always_inline]] bool KeepsMember(std::string_view key) {
    member_shape_ = nullptr;
    const Shape* shape = stack_.back().shape;
    if (shape == nullptr) return true;
    if (shape->of == Shape::Of::Map) {
      member_shape_ = Shape::Deref(shape->inner);
    } else if (const auto* field = shape->Field(key)) {
      member_shape_ = Shape::Deref(field->second);
    } else {
      return false;
    }
    return true;
  }

  // The place of the next value of the innermost container (or the root),
  // holding null.
  [[gnu::always_inline]] Value& Place() {
    if (stack_.empty()) return root_;
    if (!stack_.back().object) return ValueBuilder::Append(stack_.back().Items(), arena_);
    return *slot_;
  }

  // Opens a container at `at`, of which shape `kept` is built.
  [[gnu::always_inline]] void OpenArray(Value& at, const Shape* kept) {
    Value::Array& items = pending_.At(pending_.items, stack_.size());
    items.clear();
    pending_.Open(stack_.size());
    ValueBuilder::Array(at);
    stack_.push_back(Frame{&at, false, kept, &items});
  }
  [[gnu::always_inline]] void OpenObject(Value& at, const Shape* kept) {
    ValueBuilder::PendingMembers& members = pending_.At(pending_.members, stack_.size());
    members.clear();
    pending_.Open(stack_.size());
    if (options_.duplicates != Duplicates::Keep) {
      if (keys_.size() <= stack_.size()) keys_.resize(stack_.size() + 1);
      keys_[stack_.size()].Clear();
    }
    ValueBuilder::Object(at);
    stack_.push_back(Frame{&at, true, kept, &members});
  }
  [[gnu::always_inline]] void CloseArray() {
    pending_.Close(*stack_.back().container, stack_.back().Items(), stack_.size() - 1);
    stack_.pop_back();
  }
  [[gnu::always_inline]] void CloseObject() {
    pending_.Close(*stack_.back().container, stack_.back().Members(), stack_.size() - 1);
    stack_.pop_back();
  }

  // A key of the innermost object: the place of its value (a new member, or
  // under Duplicates::LastWins the one it repeats, emptied) in slot; false
  // when it repeats one that Duplicates::Refuse refuses.
  [[gnu::always_inline]] bool TakeKey(std::string_view key) {
    ValueBuilder::PendingMembers& members = stack_.back().Members();
    if (options_.duplicates != Duplicates::Keep) {
      auto key_at = [&members](std::size_t i) -> std::string_view { return members[i].first; };
      const std::size_t at = keys_[stack_.size() - 1].Find(key, members.size(), key_at);
      if (at != KeyIndex::kNone) {
        if (options_.duplicates == Duplicates::Refuse) return false;
        members[at].second = Value();
        slot_ = &members[at].second;
        return true;
      }
    }
    AddMember(members, key);
    return true;
  }

  [[gnu::always_inline]] void AddMember(ValueBuilder::PendingMembers& members,
                                        std::string_view text) {
    std::string_view& key = ValueBuilder::Append(members, arena_).first;
    key = text;
    if (!InText(key, text_)) {  // decoded: the tokenizer's own, until its next token
      auto* copy = static_cast<char*>(arena_.Take(key.size(), 1));
      if (!key.empty()) std::memcpy(copy, key.data(), key.size());
      key = std::string_view(copy, key.size());
    }
    if (options_.duplicates != Duplicates::Keep) {
      auto key_at = [&members](std::size_t i) -> std::string_view { return members[i].first; };
      keys_[stack_.size() - 1].Added(members.size() - 1, key_at);
    }
    slot_ = &members.back().second;
  }

  // A string or a number at `at`: the root's is a value of its own, in no
  // list; every other one takes its long text from the arena.
  [[gnu::always_inline]] void PutString(Value& at, std::string_view text) {
    if (&at == &root_) {
      ValueBuilder::Text(at, text);
    } else {
      ValueBuilder::Text(at, text, arena_);
    }
  }
  [[gnu::always_inline]] void PutNumber(Value& at, std::string_view text) {
    if (&at == &root_) {
      ValueBuilder::Number(at, text);
    } else {
      ValueBuilder::Number(at, text, arena_);
    }
  }

  std::string_view text_;
  const ParseOptions& options_;
  const Shape* shape_;  // of the root
  Arena& arena_;
  Value root_;
  std::vector<Frame> stack_;
  Pending pending_;
  std::vector<KeyIndex> keys_;  // of the open objects, by depth, when repeats matter
  Value* slot_ = nullptr;       // where an object member's value goes, after its key
  const Shape* member_shape_ = nullptr;  // the shape of that value
};

// The token reader: the tokens of the text, read one by one into the tree,
// each kind by a step of its own. A parse reads a text this way where the
// quick read below stopped, and so its errors are the parse's.
class TreeReader : TreeBuilder {
 public:
  TreeReader(std::string_view text, const ParseOptions& options, const Shape* shape, Arena& arena)
      : TreeBuilder(text, options, shape, arena),
        tz_(text, TokenizerOptions{options.require_utf8, options.max_depth}) {}

  Result<Value> Run() {
    for (bool done = false; !done;) {
      if (Status s = tz_.Need(tok_); !s) return Fail(s.error());
      switch (tok_.kind) {
        case TokenKind::End:  // Need leaves none
          break;
        case TokenKind::BeginArray:
          OpenArray(NextShape());
          continue;
        case TokenKind::BeginObject:
          OpenObject(NextShape());
          continue;
        case TokenKind::EndArray:
          CloseArray();
          break;
        case TokenKind::EndObject:
          CloseObject();
          break;
        case TokenKind::Key:
          if (Status s = Key(); !s) return Fail(s.error());
          continue;
        case TokenKind::String:
          PutString(Place(), tok_.text);
          break;
        case TokenKind::Number:
          TakeNumber();
          break;
        case TokenKind::True:
          ValueBuilder::Bool(Place(), true);
          break;
        case TokenKind::False:
          ValueBuilder::Bool(Place(), false);
          break;
        case TokenKind::Null:
          Place();
          break;
      }
      done = stack_.empty();
      if (!done && !stack_.back().object) TakeRun<EmptyRun>(tz_, stack_.back().Items(), arena_);
    }
    if (!options_.allow_trailing) {
      if (Status s = tz_.ExpectEnd(); !s) return Fail(s.error());
    }
    return std::move(root_);
  }

 private:
  [[gnu::always_inline]] void OpenArray(const Shape* next) {
    const Shape* kept = Opened(next, false);
    TreeBuilder::OpenArray(Place(), kept);
  }
  [[gnu::always_inline]] void OpenObject(const Shape* next) {
    const Shape* kept = Opened(next, true);
    TreeBuilder::OpenObject(Place(), kept);
  }

  // A key, and its value read past where the shape leaves it out.
  [[gnu::always_inline]] Status Key() {
    if (!TakeKey(tok_.text)) return Fail(DuplicateKeyError(tok_.text, tok_.offset));
    if (KeepsMember(tok_.text)) return {};
    if (Status s = tz_.Need(tok_); !s) return s;
    return tz_.SkipValue(tok_);
  }

  // A number, and in a list the plain integers that follow it.
  [[gnu::always_inline]] void TakeNumber() {
    PutNumber(Place(), tok_.text);
    if (!stack_.empty() && !stack_.back().object) {
      TakeRun<IntegerRun>(tz_, stack_.back().Items(), arena_);
    }
  }

  Tokenizer tz_;
  Token tok_;
};

// The quick read, the first of every parse: it walks the grammar straight
// over the bytes, leaving to the tokenizer only what a string or a number
// holds and the values that the shape leaves out, and builds what the token
// reader builds. It goes only as far as the text is well formed: at the
// first byte out of place (or a repeat that is refused, or a depth beyond
// the limit) it stops, and the parse reads the text again token by token,
// which gives the error. A text with an error costs two reads; an answer
// almost never has one. Read without a shape, it has no shape to look at.
template <bool kShaped>
class DirectReader : TreeBuilder {
 public:
  DirectReader(std::string_view text, const ParseOptions& options, const Shape* shape, Arena& arena)
      : TreeBuilder(text, options, shape, arena), walk_(text, options, *this) {}

  // Whether the text was read whole; its value is then Take's.
  bool Run() { return walk_.Run(); }
  Value Take() { return std::move(root_); }

  // The steps of the walk.
  [[gnu::always_inline]] std::size_t Depth() const { return stack_.size(); }
  [[gnu::always_inline]] bool InObject() const { return stack_.back().object; }
  [[gnu::always_inline]] void String(std::string_view text) { PutString(*at_, text); }
  [[gnu::always_inline]] void Number(std::string_view text) { PutNumber(*at_, text); }
  [[gnu::always_inline]] void Bool(bool b) { ValueBuilder::Bool(*at_, b); }
  [[gnu::always_inline]] void Null() {}
  [[gnu::always_inline]] void Empty(bool object) {
    if (object) {
      ValueBuilder::Object(*at_);
    } else {
      ValueBuilder::Array(*at_);
    }
  }
  [[gnu::always_inline]] void Open(bool object) {
    const Shape* kept = kShaped ? Opened(NextShape(), object) : nullptr;
    if (object) {
      OpenObject(*at_, kept);
    } else {
      OpenArray(*at_, kept);
    }
  }
  [[gnu::always_inline]] void Item() { at_ = &ValueBuilder::Append(stack_.back().Items(), arena_); }
  [[gnu::always_inline]] detail::Member Key(std::string_view key) {
    if (!TakeKey(key)) return detail::Member::Refused;
    if (kShaped && !KeepsMember(key)) return detail::Member::Skipped;
    at_ = slot_;
    return detail::Member::Read;
  }
  [[gnu::always_inline]] void Close(bool object) {
    if (object) {
      CloseObject();
    } else {
      CloseArray();
    }
  }
  [[gnu::always_inline]] void Integers(const Tokenizer& tz, std::size_t& at) {
    TextAt from{tz, at, stack_.size()};
    TakeRun<IntegerRun>(from, stack_.back().Items(), arena_);
  }
  [[gnu::always_inline]] void Empties(const Tokenizer& tz, std::size_t& at) {
    TextAt from{tz, at, stack_.size()};
    TakeRun<EmptyRun>(from, stack_.back().Items(), arena_);
  }

 private:
  detail::DirectWalk<DirectReader> walk_;
  Value* at_ = &root_;  // where the next value goes
};

// The quick read of a text into root, in an arena of its own, which goes
// with the reader where it stops: false there.
template <bool kShaped>
bool ReadDirect(std::string_view text, const ParseOptions& options, const Shape* shape,
                Value& root) {
  const ArenaShare share{Arena::Make(text.size())};  // goes after every value below
  DirectReader<kShaped> reader(text, options, shape, *share.arena);
  if (!reader.Run()) return false;
  root = reader.Take();
  return true;
}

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
  // Per value or member, four places in a list (a member's, the larger):
  // the container's own list, made in its exact size at its end, and
  // Pending's list at its depth, which grows by doubling and keeps its room
  // for the next container there (a member's there takes a member's place,
  // and its old room goes as it grows, so that old and new take three places
  // while it grows; an item's old room stays in the arena, but a long list
  // of items is handed over as it is, and an item takes half a member's
  // place); and an object's key index, up to 32 bytes a member.
  static_assert(sizeof(ValueBuilder::PendingMember) <= sizeof(Value::Member));
  constexpr std::size_t kPerValue = 4 * sizeof(Value::Member) + 32;
  return bytes * kPerByte + values * kPerValue;
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  return Parse(text, options, nullptr);
}

Result<Value> Parse(std::string_view text, const ParseOptions& options, const Shape* shape) {
  if (Status s = CheckInputSize(text, options); !s) return Fail(s.error());
  if (options.duplicates == Duplicates::Refuse) shape = nullptr;
  Value root;
  if (shape == nullptr ? ReadDirect<false>(text, options, nullptr, root)
                       : ReadDirect<true>(text, options, shape, root)) {
    return root;
  }
  return detail::ParseTokens(text, options, shape);
}

Result<Value> detail::ParseTokens(std::string_view text, const ParseOptions& options,
                                  const Shape* shape) {
  if (Status s = CheckInputSize(text, options); !s) return Fail(s.error());
  if (options.duplicates == Duplicates::Refuse) shape = nullptr;
  const ArenaShare share{Arena::Make(text.size())};
  TreeReader reader(text, options, shape, *share.arena);
  return reader.Run();
}

}  // namespace quinda::json
