#include "internal/json/value.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <iterator>
#include <memory>
#include <span>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace quinda::json {

// Containers of values grow by moving their elements, never by copying them.
static_assert(std::is_nothrow_move_constructible_v<Value> &&
              std::is_nothrow_move_assignable_v<Value>);

namespace {

// Only plain integers count: a fraction or exponent is refused even when the
// value is whole, since the text is what we keep and compare.
bool IsIntegerText(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
std::optional<T> ParseInt(std::string_view s) {
  if (!IsIntegerText(s)) return std::nullopt;
  T out{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// A long text's block: its size, then its bytes.
void* NewBlock(std::string_view text) {
  const std::size_t n = text.size();
  void* block = std::malloc(sizeof n + n);
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &n, sizeof n);
  if (n != 0) std::memcpy(static_cast<char*>(block) + sizeof n, text.data(), n);
  return block;
}

// The room of an arena's first chunk per byte of its text, and the bounds of
// a chunk: a chunk adds a quarter to what the arena has, up to the largest,
// so that the room left unused stays a small part of it; a request of more
// than a quarter of the next chunk gets one of its own.
constexpr std::size_t kChunkPerByte = 2;
constexpr std::size_t kFirstChunk = 256;
constexpr std::size_t kLargestChunk = std::size_t{1} << 20;

}  // namespace

Arena* Arena::Make(std::size_t bytes) {
  std::size_t first = std::clamp(bytes * kChunkPerByte, kFirstChunk, kLargestChunk);
  return new Arena(first);
}

void* Arena::TakeChunk(std::size_t n) {
  constexpr std::size_t kHeader = (sizeof(Chunk) + 15) & ~std::size_t{15};
  const bool own = n > next_size_ / 4;
  const std::size_t size = own ? n : next_size_;
  auto* chunk = static_cast<Chunk*>(::operator new(kHeader + size));
  chunk->next = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  taken_ += size;
  char* room = reinterpret_cast<char*>(chunk) + kHeader;
  if (own) return room;  // the current chunk keeps what room it has left
  next_size_ = std::min(std::max(next_size_, taken_ / 4), kLargestChunk);
  at_ = room + n;
  end_ = room + size;
  return room;
}

bool Arena::InChunks(const void* p) const noexcept {
  constexpr std::size_t kHeader = (sizeof(Chunk) + 15) & ~std::size_t{15};
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (const Chunk* c = chunks_; c != nullptr; c = c->next) {
    const auto room = reinterpret_cast<std::uintptr_t>(c) + kHeader;
    if (at >= room && at < room + c->size) return true;
  }
  return false;
}

void Arena::Free() noexcept {
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    ::operator delete(c);
    c = next;
  }
  delete this;
}

void Value::TakeShare() noexcept {
  Arena* arena;
  if (s_.small.len == kArenaText) {
    std::memcpy(&arena, s_.big.ptr, sizeof arena);
    s_.big.len = kArenaTextShared;
  } else {
    assert(s_.small.len == kArenaBlock);
    arena = BlockArena(s_.big.ptr);
    s_.big.len = kArenaBlockShared;
  }
  arena->AddShare();
}

void Value::SetText(Kind kind, std::string_view text) {
  if (text.size() <= kSmallTextMax) {
    SetSmallText(kind, text);
    return;
  }
  void* block = NewBlock(text);
  s_.big.kind = static_cast<uint8_t>(kind);
  s_.big.len = kTextInBlock;
  s_.big.ptr = block;
}

Value::Value(const Value& other) {
  switch (other.kind()) {
    case Kind::Null:
    case Kind::Bool:
      s_ = other.s_;
      return;
    case Kind::Number:
    case Kind::String:
      if (other.s_.small.len <= kSmallTextMax) {
        s_ = other.s_;
      } else {
        SetText(other.kind(), other.TextView());
      }
      return;
    case Kind::Array: {
      const auto items = other.Items();
      SetContainer(Kind::Array, items.empty() ? nullptr : new Array(items.begin(), items.end()));
      return;
    }
    case Kind::Object: {
      const auto members = other.Members();
      SetContainer(Kind::Object,
                   members.empty() ? nullptr : new Object(members.begin(), members.end()));
      return;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Taken out first: other may live inside what this value lets go.
    const Storage taken = other.s_;
    other.s_.small = Small{};
    Release();
    s_ = taken;
    if (Borrowed(s_.small.len)) TakeShare();
  }
  return *this;
}

Value Value::Bool(bool b) {
  Value v;
  v.SetBool(b);
  return v;
}

Value Value::Number(std::string_view text) {
  Value v;
  v.SetText(Kind::Number, text);
  return v;
}

Value Value::Int(int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Value Value::Uint(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Value Value::String(std::string_view s) {
  Value v;
  v.SetText(Kind::String, s);
  return v;
}

Value Value::String(std::string&& s) {
  if (s.size() <= kSmallTextMax) return String(std::string_view(s));
  Value v;
  v.s_.big.kind = static_cast<uint8_t>(Kind::String);
  v.s_.big.len = kOwnedString;
  v.s_.big.ptr = new std::string(std::move(s));
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.SetContainer(Kind::Array, items.empty() ? nullptr : new Array(std::move(items)));
  return v;
}

Value Value::MakeObject() {
  Value v;
  v.SetContainer(Kind::Object, nullptr);
  return v;
}

Value Value::MakeObject(Object members) {
  Value v;
  v.SetContainer(Kind::Object, members.empty() ? nullptr : new Object(std::move(members)));
  return v;
}

bool Value::AsBool() const {
  assert(IsBool());
  return s_.small.len != 0;
}

Value::Array& Value::ItemList() {
  assert(IsArray());
  if (s_.big.ptr == nullptr) {
    SetContainer(Kind::Array, new Array());
  } else if (InBlock(s_.small.len)) {
    OwnList<Array>();
  }
  Unseal();
  return *ListOf<Array>();
}

Value::Object& Value::MemberList() {
  assert(IsObject());
  if (s_.big.ptr == nullptr) {
    SetContainer(Kind::Object, new Object());
  } else if (InBlock(s_.small.len)) {
    OwnList<Object>();
  }
  Unseal();
  return *ListOf<Object>();
}

// The values move to the new list, each borrowed one taking a share of its
// arena; what stays in the block is null, and goes with the arena.
template <class List>
void Value::OwnList() {
  using T = typename List::value_type;
  const std::span<T> values = Span<T, List>();
  auto* list = new List(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  Arena* arena = BlockArena(s_.big.ptr);
  const bool shared = s_.small.len == kArenaBlockShared;
  SetContainer(kind(), list);
  if (shared) arena->DropShare();
}

std::optional<int64_t> Value::AsInt64() const {
  if (!IsNumber()) return std::nullopt;
  return ParseInt<int64_t>(NumberText());
}

std::optional<uint64_t> Value::AsUint64() const {
  if (!IsNumber()) return std::nullopt;
  return ParseInt<uint64_t>(NumberText());
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const std::span<const Member> m = Members();
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  if (IsObject()) Unseal();  // what it finds may be changed
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

void Value::Set(std::string key, Value v) {
  assert(IsObject());
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return;
  }
  MemberList().emplace_back(std::move(key), std::move(v));
}

void Value::Push(Value v) {
  assert(IsArray());
  ItemList().push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Kind::Number:
    case Kind::String:
      return a.TextView() == b.TextView();
    case Kind::Array:
      return std::ranges::equal(a.Items(), b.Items());
    case Kind::Object:
      return std::ranges::equal(a.Members(), b.Members());
  }
  return false;
}

namespace {

bool HasChildren(const Value& v) {
  return (v.IsArray() && !v.Items().empty()) || (v.IsObject() && !v.Members().empty());
}

// Moves the descendants of v that hold containers of their own to a flat
// work list and empties them one at a time; each destructor then sees only
// children without children.
void Flatten(Value& v) {
  std::vector<Value> pending;  // each holding a share of its arena, if any
  auto collect = [&pending](Value& at) {
    if (at.IsArray()) {
      for (Value& c : at.Items()) {
        if (HasChildren(c)) pending.push_back(std::move(c));
      }
    } else if (at.IsObject()) {
      for (Value::Member& m : at.Members()) {
        if (HasChildren(m.second)) pending.push_back(std::move(m.second));
      }
    }
  };
  collect(v);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    collect(next);
  }
}

}  // namespace

// Ends the list of a container: its own on the heap (len 0), or its block
// in an arena, after which a share the value held goes.
template <class List>
void Value::DeleteList() noexcept {
  void* list = s_.big.ptr;
  const uint8_t len = s_.small.len;
  if (len == 0) {
    delete static_cast<List*>(list);
    return;
  }
  for (auto& v : Span<typename List::value_type, List>()) std::destroy_at(&v);
  if (len == kArenaBlockShared) BlockArena(list)->DropShare();
}

void Value::Release() noexcept {
  const Kind k = kind();
  if (k == Kind::Number || k == Kind::String) {
    if (s_.small.len == kTextInBlock) {
      std::free(s_.big.ptr);
    } else if (s_.small.len == kOwnedString) {
      delete static_cast<std::string*>(s_.big.ptr);
    } else if (s_.small.len == kArenaTextShared) {
      Arena* arena;
      std::memcpy(&arena, s_.big.ptr, sizeof arena);
      arena->DropShare();
    }
    return;
  }
  if (k != Kind::Array && k != Kind::Object) return;
  void* list = s_.big.ptr;
  if (list == nullptr) return;
  if (s_.small.len != 0 && s_.big.pad[kSealedMark] != 0) {
    // All of it goes with the arena.
    if (s_.small.len == kArenaBlockShared) BlockArena(list)->DropShare();
    return;
  }
  // Shallow trees, the usual case, go the plain recursive way, which is the
  // fastest; only below this depth are children flattened.
  static thread_local unsigned depth = 0;
  if (depth >= 128) Flatten(*this);
  ++depth;
  if (k == Kind::Array) {
    DeleteList<Array>();
  } else {
    DeleteList<Object>();
  }
  --depth;
}

}  // namespace quinda::json
