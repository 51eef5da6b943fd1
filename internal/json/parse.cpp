#include "internal/json/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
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

// The values of the containers being read, on one stack in room of its
// own: a container's items, or its members (a key and its value, two values
// each), stand at its top from its start to its end, where they go to a block
// of the arena in their exact count (ValueBuilder::TakeBlock) in one copy,
// and the stack keeps its room for the next container. A value on the stack
// is moved only as it is, and every one still there when a read stops goes
// with the stack.
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    for (Value* v = base_; v != top_; ++v) std::destroy_at(v);
    std::free(base_);
  }

  std::size_t Size() const { return static_cast<std::size_t>(top_ - base_); }
  Value* At(std::size_t i) const { return base_ + i; }
  bool Holds(const Value* v) const { return v >= base_ && v < top_; }
  // A null value, or two, at the top.
  [[gnu::always_inline]] Value& Push() {
    if (top_ == end_) [[unlikely]] {
      Grow(1);
    }
    return *new (top_++) Value();
  }
  [[gnu::always_inline]] Value* PushTwo() {
    if (end_ - top_ < 2) [[unlikely]] {
      Grow(2);
    }
    Value* at = new (top_) Value();
    new (top_ + 1) Value();
    top_ += 2;
    return at;
  }
  // Room for n more values at the top: where they go, written in place,
  // after which Raise(n) takes them in.
  Value* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - top_) < n) Grow(n);
    return top_;
  }
  void Raise(std::size_t n) { top_ += n; }
  // Down to the first i values, those above having been moved away as they
  // are (or being nothing that needs ending).
  void DropTo(std::size_t i) { top_ = base_ + i; }

 private:
  [[gnu::noinline]] void Grow(std::size_t n) {
    const std::size_t size = Size();
    const std::size_t room = std::max({std::size_t{256}, size + n, 2 * Size() + 2 * n});
    auto* bigger = static_cast<Value*>(std::malloc(room * sizeof(Value)));
    if (bigger == nullptr) throw std::bad_alloc();
    ValueBuilder::Relocate(base_, size, bigger);
    std::free(base_);
    base_ = bigger;
    top_ = bigger + size;
    end_ = bigger + room;
  }

  Value* base_ = nullptr;
  Value* top_ = nullptr;
  Value* end_ = nullptr;
};

// A container being read. It stands on the stack of values, at its index
// there, or outside it (the root, or an item of a list built in place); its
// values start at index begin of the stack, but those of a list that a long
// run made long are built in place in a block of the arena instead (run).
struct Frame {
  static constexpr std::size_t kOutside = static_cast<std::size_t>(-1);
  std::size_t begin;
  std::size_t at;      // kOutside: at `outside`
  Value* outside;
  const Shape* shape;  // what of the container is built; null: all of it
  bool object;
  bool unsealed;       // something in it needs ending on its own
  Value* run = nullptr;  // the list built in place, its count and its room
  std::size_t run_count = 0;
  std::size_t run_room = 0;
};

// The shape that a container opened where a value of shape s goes keeps:
// none (the whole container) when s describes the other kind.
const Shape* Opened(const Shape* s, bool object) {
  if (s == nullptr || (s->of != Shape::Of::List) != object) return nullptr;
  return s;
}

// The runs of items the longest lists are made of, plain integers and empty
// arrays and objects: the first few are read as they come, and a run longer
// than that is counted before the rest is read, so a run of millions takes
// its room once instead of doubling its way there. A list that a run makes
// kInPlace long or longer is built in place in the arena from then on, so
// that its values are not copied again at its end.
constexpr std::size_t kReadBeforeCounting = 16;
constexpr std::size_t kInPlace = 1024;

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
// the containers being read stand on a stack of frames, their values on the
// stack of values, and a member's value goes to slot, after its key. What
// the steps build is the same whichever reader walks the grammar.
class TreeBuilder {
 protected:
  TreeBuilder(std::string_view /*text*/, const ParseOptions& options, const Shape* shape,
              Arena& arena)
      : options_(options), shape_(shape), arena_(arena) {}
  ~TreeBuilder() {
    for (const Frame& f : stack_) {
      for (std::size_t i = 0; i < f.run_count; ++i) std::destroy_at(f.run + i);
    }
  }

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
    if (!stack_.back().object) return Item();
    return *slot_;
  }
  // The place of the next item of the innermost list, holding null.
  [[gnu::always_inline]] Value& Item() {
    Frame& f = stack_.back();
    if (f.run != nullptr) [[unlikely]] {
      Value* at = RunRoom(f, 1);
      ++f.run_count;
      return *new (at) Value();
    }
    return pending_.Push();
  }

  // Opens a container at `at`, of which shape `kept` is built.
  [[gnu::always_inline]] void OpenArray(Value& at, const Shape* kept) {
    ValueBuilder::Array(at);
    Open(at, kept, false);
  }
  [[gnu::always_inline]] void OpenObject(Value& at, const Shape* kept) {
    ValueBuilder::Object(at);
    Open(at, kept, true);
  }
  [[gnu::always_inline]] void Open(Value& at, const Shape* kept, bool object) {
    const bool inside = pending_.Holds(&at);
    stack_.push_back(Frame{pending_.Size(),
                           inside ? static_cast<std::size_t>(&at - pending_.At(0)) : Frame::kOutside,
                           inside ? nullptr : &at, kept, object, false});
  }
  [[gnu::always_inline]] void CloseArray() {
    Frame& f = stack_.back();
    Value& at = Container(f);
    bool given = true;
    if (f.run != nullptr) {
      ValueBuilder::GiveBlock(at, f.run, f.run_count, !f.unsealed);
      f.run_count = 0;
    } else if (const std::size_t n = pending_.Size() - f.begin; n != 0) {
      auto* to = ValueBuilder::TakeBlock<Value>(n, arena_);
      ValueBuilder::Relocate(pending_.At(f.begin), n, to);
      ValueBuilder::GiveBlock(at, to, n, !f.unsealed);
      pending_.DropTo(f.begin);
    } else {
      given = false;
    }
    Closed(given && f.unsealed);
  }
  [[gnu::always_inline]] void CloseObject() {
    Frame& f = stack_.back();
    Value& at = Container(f);
    if (const std::size_t n = (pending_.Size() - f.begin) / 2; n != 0) {
      static_assert(sizeof(Value::Member) == 2 * sizeof(Value));
      auto* to = ValueBuilder::TakeBlock<Value::Member>(n, arena_);
      ValueBuilder::Relocate(pending_.At(f.begin), 2 * n, to);
      ValueBuilder::GiveBlock(at, to, n, !f.unsealed);
      pending_.DropTo(f.begin);
      Closed(f.unsealed);
      return;
    }
    Closed(false);
  }
  [[gnu::always_inline]] Value& Container(const Frame& f) {
    return f.at == Frame::kOutside ? *f.outside : *pending_.At(f.at);
  }
  // After a container's end: what holds it learns whether it needs ending
  // on its own, as a block that is not sealed does.
  [[gnu::always_inline]] void Closed(bool needs_ending) {
    stack_.pop_back();
    if (needs_ending && !stack_.empty()) stack_.back().unsealed = true;
  }

  // A key of the innermost object: the place of its value (a new member, or
  // under Duplicates::LastWins the one it repeats, emptied) in slot; false
  // when it repeats one that Duplicates::Refuse refuses.
  [[gnu::always_inline]] bool TakeKey(std::string_view text) {
    const std::size_t begin = stack_.back().begin;
    const std::size_t n = (pending_.Size() - begin) / 2;
    Value* key = pending_.PushTwo();
    ValueBuilder::Key(*key, text, arena_);
    slot_ = key + 1;
    if (options_.duplicates == Duplicates::Keep || n == 0) return true;
    const std::size_t at = Repeated(begin, n, *key);
    if (at == KeyIndex::kNone) return true;
    if (options_.duplicates == Duplicates::Refuse) return false;
    std::destroy_at(key);
    pending_.DropTo(pending_.Size() - 2);
    slot_ = pending_.At(begin + 2 * at + 1);
    *slot_ = Value();
    return true;
  }
  // The position of key among the n keys before it of the object whose
  // members start at begin, or KeyIndex::kNone. A short object's are
  // compared as they stand; from KeyIndex::kLinear keys on, the object's
  // KeyIndex finds them.
  [[gnu::always_inline]] std::size_t Repeated(std::size_t begin, std::size_t n, const Value& key) {
    if (n < KeyIndex::kLinear) [[likely]] {
      const Value* member = pending_.At(begin);
      for (std::size_t i = 0; i < n; ++i, member += 2) {
        if (ValueBuilder::SameKey(*member, key)) return i;
      }
      return KeyIndex::kNone;
    }
    return Indexed(begin, n, key);
  }
  [[gnu::noinline]] std::size_t Indexed(std::size_t begin, std::size_t n, const Value& key) {
    const std::size_t depth = stack_.size() - 1;
    if (keys_.size() <= depth) keys_.resize(depth + 1);
    KeyIndex& keys = keys_[depth];
    if (n == KeyIndex::kLinear) keys.Clear();  // the index of this object, from its keys so far
    const auto key_at = [this, begin](std::size_t i) {
      return ValueBuilder::KeyText(*pending_.At(begin + 2 * i));
    };
    const std::size_t at = keys.Find(ValueBuilder::KeyText(key), n, key_at);
    if (at == KeyIndex::kNone) keys.Added(n, key_at);
    return at;
  }

  // Room for n more items of the innermost list, which the caller fills in
  // place and counts (Ran); a list that grows kInPlace long from there is built
  // in place in the arena.
  [[gnu::always_inline]] Value* RunRoom(Frame& f, std::size_t n) {
    if (f.run == nullptr) {
      const std::size_t count = pending_.Size() - f.begin;
      if (count + n < kInPlace) return pending_.Room(n);
      f.run_room = count + n;
      f.run = ValueBuilder::TakeBlock<Value>(f.run_room, arena_);
      ValueBuilder::Relocate(pending_.At(f.begin), count, f.run);
      pending_.DropTo(f.begin);
      f.run_count = count;
    } else if (f.run_room - f.run_count < n) {
      f.run_room = std::max(f.run_count + n, 2 * f.run_room);
      auto* bigger = ValueBuilder::TakeBlock<Value>(f.run_room, arena_);
      ValueBuilder::Relocate(f.run, f.run_count, bigger);
      f.run = bigger;  // the old room stays in the arena
    }
    return f.run + f.run_count;
  }
  void Ran(Frame& f, std::size_t n) {
    if (f.run != nullptr) {
      f.run_count += n;
    } else {
      pending_.Raise(n);
    }
  }

  template <class Run, class Source>
  void TakeRun(Source& source) {
    Run run;
    for (std::size_t k = 0; k < kReadBeforeCounting; ++k) {
      if (!run.Next(source)) return;
      run.Put(Item(), arena_);
    }
    const std::size_t more = Run::Count(source);
    if (more == 0) return;
    Frame& f = stack_.back();
    Value* to = RunRoom(f, more);
    std::size_t n = 0;
    while (n < more && run.Next(source)) run.Put(*new (to + n++) Value(), arena_);
    Ran(f, n);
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

  const ParseOptions& options_;
  const Shape* shape_;  // of the root
  Arena& arena_;
  Value root_;
  Pending pending_;
  std::vector<Frame> stack_;
  std::vector<KeyIndex> keys_;  // of the open objects of kLinear keys or more, by depth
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
      if (!done && !stack_.back().object) TakeRun<EmptyRun>(tz_);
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
      TakeRun<IntegerRun>(tz_);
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
  [[gnu::always_inline]] void Item() { at_ = &TreeBuilder::Item(); }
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
    TakeRun<IntegerRun>(from);
  }
  [[gnu::always_inline]] void Empties(const Tokenizer& tz, std::size_t& at) {
    TextAt from{tz, at, stack_.size()};
    TakeRun<EmptyRun>(from);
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
  // Per value or member, four places of a member (a member takes two
  // values' places, an item one): the block its container takes at its
  // end, in its exact count, and the stack of values the parse keeps it on
  // until then, which grows by doubling and lets its old room go once it is
  // copied, so that old and new take three places while it grows (a list
  // that a long run builds in place in the arena keeps its old rooms there,
  // three item places, as many as the stack's); and an object's key index,
  // up to 32 bytes a member.
  static_assert(sizeof(Value::Member) == 2 * sizeof(Value));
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
