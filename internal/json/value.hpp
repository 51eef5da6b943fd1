// The JSON value of the whole program: numbers keep their exact text and
// object members keep their order, so records round-trip byte for byte.
//
// A value takes 16 bytes: strings and number texts of up to 14 bytes are kept
// in the value itself, longer ones in one block of their own; arrays and
// objects own their list, which an empty container need not have. A
// container's values are read as a span; a list to grow, shrink or take
// away is asked for apart (ItemList, MemberList).
//
// A parse (Parse) takes its long texts and its lists from one Arena, which it
// frees at once. The value that a parse gives holds a share of its arena; the
// values within it borrow it from there, and one moved out of its place takes
// a share of its own, so that it stays whole when the rest is gone. A copy is
// always made on the heap, as is every value built by hand, and a list of a
// parsed value that grows after the parse grows on the heap.
//
// ValueBuilder, below, fills values in their place for a reader that builds
// them as it reads their text (Parse).
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quinda::json {

class ValueBuilder;
class Key;

namespace detail {
// Copies n bytes, fewer than 16, by two copies of fixed size that may
// overlap (or three bytes), without a call.
[[gnu::always_inline]] inline void CopyFewBytes(char* d, const char* s, std::size_t n) {
  if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}
// Copies n bytes; the counts a parse copies most, up to 64, so too.
[[gnu::always_inline]] inline void CopyBytes(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<char*>(to);
  const auto* s = static_cast<const char*>(from);
  if (n > 64) {
    std::memcpy(d, s, n);
  } else if (n >= 32) {
    std::memcpy(d, s, 32);
    std::memcpy(d + n - 32, s + n - 32, 32);
  } else if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else {
    CopyFewBytes(d, s, n);
  }
}
}  // namespace detail

// Memory taken in chunks and given back at once, when the last share of it
// goes. Only the reader that made it takes from it, until it seals it; what
// asks for room after that gets it from the heap.
class Arena {
 public:
  // A new arena holding one share, for a text of about `bytes` bytes.
  static Arena* Make(std::size_t bytes);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void AddShare() noexcept { shares_.fetch_add(1, std::memory_order_relaxed); }
  void DropShare() noexcept {
    if (shares_.fetch_sub(1, std::memory_order_acq_rel) == 1) Free();
  }
  // Room for n bytes at the given alignment (at most 16), or null once sealed.
  void* Take(std::size_t n, std::size_t align) {
    if (sealed_) {
      heap_used_.store(true, std::memory_order_release);
      return nullptr;
    }
    auto at = (reinterpret_cast<std::uintptr_t>(at_) + (align - 1)) & ~(std::uintptr_t{align} - 1);
    if (at + n > reinterpret_cast<std::uintptr_t>(end_)) return TakeChunk(n);
    at_ = reinterpret_cast<char*>(at + n);
    return reinterpret_cast<void*>(at);
  }
  // From now on room comes from the heap.
  void Seal() noexcept { sealed_ = true; }
  // Whether p, which a list of this arena was given, is the arena's room.
  bool Holds(const void* p) const noexcept {
    return !heap_used_.load(std::memory_order_acquire) || InChunks(p);
  }

 private:
  struct Chunk {
    Chunk* next;
    std::size_t size;  // of the room after this header
  };
  explicit Arena(std::size_t first) : next_size_(first) {}
  ~Arena() = default;
  void* TakeChunk(std::size_t n);
  bool InChunks(const void* p) const noexcept;
  void Free() noexcept;

  std::atomic<std::size_t> shares_{1};
  std::atomic<bool> heap_used_{false};
  bool sealed_ = false;
  char* at_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;
  std::size_t next_size_;
  std::size_t taken_ = 0;  // the room of all the chunks
};

// The allocator of a value's lists: the heap, unless the list was made with
// an arena (ListAllocator(arena, flags); a parse gives its containers blocks
// instead, below). Every copy of it holds a share of that arena (a list
// moved keeps its room), except the copies of a lent one (kLent), which
// whoever lent it keeps alive. A copied list is made on the heap.
template <class T>
class ListAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  enum : uint8_t {
    kHeap = 1,    // the room comes from the heap; the arena is only kept
    kLent = 2,    // copies of it borrow the arena instead of sharing it
    kShared = 4,  // this copy holds a share
  };

  ListAllocator() noexcept = default;
  ListAllocator(Arena* arena, uint8_t flags) noexcept
      : bits_(reinterpret_cast<std::uintptr_t>(arena) | flags) {}
  ListAllocator(const ListAllocator& o) noexcept : ListAllocator(o.bits_, 0) {}
  template <class U>
  ListAllocator(const ListAllocator<U>& o) noexcept  // NOLINT(google-explicit-constructor)
      : ListAllocator(o.bits_, 0) {}
  ListAllocator& operator=(const ListAllocator& o) noexcept {
    if (this != &o) {
      ListAllocator copy(o);
      std::swap(bits_, copy.bits_);
    }
    return *this;
  }
  ~ListAllocator() {
    if ((bits_ & kShared) != 0) arena()->DropShare();
  }

  T* allocate(std::size_t n) {
    if (InArena()) {
      static_assert(alignof(T) <= 16);
      if (void* p = arena()->Take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (InArena() && arena()->Holds(p)) return;
    ::operator delete(p);
  }
  ListAllocator select_on_container_copy_construction() const noexcept { return {}; }
  // Lists swapped trade their allocators as they are, shares and all.
  friend void swap(ListAllocator& a, ListAllocator& b) noexcept { std::swap(a.bits_, b.bits_); }

  template <class U>
  friend bool operator==(const ListAllocator& a, const ListAllocator<U>& b) noexcept {
    return (a.bits_ & ~std::uintptr_t{kLent | kShared}) ==
           (b.bits_ & ~std::uintptr_t{kLent | kShared});
  }
  template <class U>
  friend bool operator!=(const ListAllocator& a, const ListAllocator<U>& b) noexcept {
    return !(a == b);
  }

 private:
  template <class U>
  friend class ListAllocator;
  static constexpr std::uintptr_t kFlags = 7;
  static_assert(alignof(Arena) > kFlags);
  // A copy of an allocator of these bits: lent, it borrows; else it shares.
  ListAllocator(std::uintptr_t bits, int) noexcept : bits_(bits & ~kFlags) {
    if (bits_ == 0) return;
    bits_ |= bits & kHeap;
    if ((bits & kLent) == 0) {
      arena()->AddShare();
      bits_ |= kShared;
    }
  }
  Arena* arena() const noexcept { return reinterpret_cast<Arena*>(bits_ & ~kFlags); }
  bool InArena() const noexcept { return bits_ != 0 && (bits_ & kHeap) == 0; }

  // The arena, or 0 for the heap, and the flags in its low bits.
  std::uintptr_t bits_ = 0;
};

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// The values of a container, read in place: a span, with at() that checks
// its index as a list's does.
template <class T>
class ListView : public std::span<T> {
 public:
  using std::span<T>::span;
  ListView(std::span<T> s) noexcept : std::span<T>(s) {}  // NOLINT(google-explicit-constructor)
  T& at(std::size_t i) const {
    if (i >= this->size()) throw std::out_of_range("json: index out of range");
    return (*this)[i];
  }
};

class Value {
 public:
  using Array = std::vector<Value, ListAllocator<Value>>;
  using Member = std::pair<Key, Value>;
  using Object = std::vector<Member, ListAllocator<Member>>;  // in document or record order

  Value() noexcept = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept : s_(other.s_) {
    other.s_.small = Small{};
    if (Borrowed(s_.small.len)) TakeShare();
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Takes nested containers apart without recursion, so a deeply nested value
  // cannot exhaust the stack when it goes. (Copying, comparing and writing do
  // recurse: they are meant for the depths a parse admits, up to some thousands.)
  ~Value() {
    if (s_.small.kind >= static_cast<uint8_t>(Kind::Array) || s_.small.len >= kArenaTextShared) {
      Release();
    }
  }
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // text must be a JSON number as written (not checked here).
  static Value Number(std::string_view text);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  static Value String(std::string_view s);
  // Takes the text over without copying it when it is long.
  static Value String(std::string&& s);
  static Value String(const char* s) { return String(std::string_view(s)); }
  static Value MakeArray(Array items = {});
  static Value MakeObject();  // empty
  static Value MakeObject(Object members);
  // From lists of another allocator, such as a plain std::vector.
  template <class A>
  requires(!std::is_same_v<A, ListAllocator<Value>>) static Value
      MakeArray(std::vector<Value, A> items) {
    return MakeArray(
        Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
  }
  template <class A>
  requires(!std::is_same_v<A, ListAllocator<Member>>) static Value
      MakeObject(std::vector<Member, A> members) {
    return MakeObject(
        Object(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
  }
  // From members whose keys are strings.
  template <class A>
  static Value MakeObject(std::vector<std::pair<std::string, Value>, A> members) {
    return MakeObject(
        Object(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
  }

  Kind kind() const { return static_cast<Kind>(s_.small.kind); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Accessors; calling one for the wrong kind is a programming error (asserts).
  // The text views and spans stay valid while the value is neither changed
  // nor moved.
  bool AsBool() const;
  std::string_view NumberText() const {
    assert(IsNumber());
    return TextView();
  }
  std::string_view Str() const {
    assert(IsString());
    return TextView();
  }
  // A container's values, in order; through the span of a value that may
  // change, each may be changed in place.
  ListView<const Value> Items() const;
  ListView<Value> Items();
  ListView<const Member> Members() const;
  ListView<Member> Members();
  // The list itself, to grow, shrink, reorder or take away. A parsed list
  // is made a list of the value's own first, on the heap.
  Array& ItemList();
  Object& MemberList();

  // The number as an exact integer, when its text is one that fits.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;

  // Object lookup: the last member with this exact key (last wins, as a
  // lenient reader would see it), or nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the member with this key in place, or appends it.
  void Set(std::string key, Value v);
  // Appends to an array.
  void Push(Value v);

  // Deep equality: numbers by text, object members in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class ValueBuilder;
  friend class Key;

  static constexpr std::size_t kSmallTextMax = 14;
  // len of a text kept outside the value: a block of the value's own (its
  // size first), or a string handed over whole; or a block in an arena (its
  // arena first, its size in the value's pad), borrowed or holding a share of
  // the arena.
  static constexpr uint8_t kTextInBlock = 0xFF;
  static constexpr uint8_t kOwnedString = 0xFE;
  static constexpr uint8_t kArenaTextShared = 0xFD;
  static constexpr uint8_t kArenaText = 0xFC;
  // len of a container whose values are in an arena, borrowed or holding a
  // share of the arena: its values alone in a block after their arena (their
  // count in the pad, after the sealed mark); 0 for a list of its own on the
  // heap.
  static constexpr uint8_t kArenaBlockShared = 0xF1;
  static constexpr uint8_t kArenaBlock = 0xF0;
  // The borrowed marks, which a value moved out of its place trades for a
  // share (the mark and 1).
  static bool Borrowed(uint8_t len) { return (len & 0xF3) == 0xF0; }
  static_assert(((kArenaText & 0xF3) == 0xF0) &&
                ((kArenaBlock & 0xF3) == 0xF0) && ((kTextInBlock & 0xF3) != 0xF0) &&
                ((kOwnedString & 0xF3) != 0xF0));
  static bool InBlock(uint8_t len) { return (len & 0xFE) == kArenaBlock; }

  // In pad[kSealedMark] of a container with a list in an arena: 1 while
  // nothing below it needs ending one by one (its lists, texts and keys are
  // all in the arena, or inline), so that it goes with its arena as it is.
  // Set by the parse where it holds; whatever may change the list (the
  // accessors that give it to change) clears it.
  static constexpr std::size_t kSealedMark = 0;
  // Written only when set, so that readers which reach the accessors that
  // give a list to change without changing it write nothing.
  void Unseal() {
    if (s_.big.pad[kSealedMark] != 0) s_.big.pad[kSealedMark] = 0;
  }

  // A block of values in an arena: the arena, then the values.
  static constexpr std::size_t kBlockHead = sizeof(Arena*);
  static Arena* BlockArena(const void* block) {
    Arena* arena;
    std::memcpy(&arena, block, sizeof arena);
    return arena;
  }
  template <class T>
  static T* BlockValues(void* block) {
    return reinterpret_cast<T*>(static_cast<char*>(block) + kBlockHead);
  }
  // A number kept in the pad, from its byte `first` to its last, lowest
  // first: on a little-endian machine, the top bytes of the value's first
  // eight, read and written as one word.
  std::size_t PadNumber(int first) const {
    if constexpr (std::endian::native == std::endian::little) {
      uint64_t head;
      std::memcpy(&head, static_cast<const void*>(&s_), sizeof head);
      return static_cast<std::size_t>(head >> (8 * (2 + first)));
    }
    std::size_t n = 0;
    for (int k = 5; k >= first; --k) n = n << 8 | s_.big.pad[k];
    return n;
  }
  void SetPadNumber(int first, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
      const int shift = 8 * (2 + first);
      uint64_t head;
      std::memcpy(&head, static_cast<const void*>(&s_), sizeof head);
      head = (head & ((uint64_t{1} << shift) - 1)) | static_cast<uint64_t>(n) << shift;
      std::memcpy(static_cast<void*>(&s_), &head, sizeof head);
      return;
    }
    for (int k = first; k < 6; ++k, n >>= 8) s_.big.pad[k] = static_cast<uint8_t>(n);
  }
  // The count of a block's values, in the five bytes of pad after the
  // sealed mark.
  static constexpr std::size_t kBlockCountMax = (std::size_t{1} << 40) - 1;
  std::size_t BlockCount() const { return PadNumber(1); }
  void SetBlockCount(std::size_t n) { SetPadNumber(1, n); }

  // kind and len are the common start of both layouts, readable in either.
  // len: the inline length of a text, a kTextInBlock/kOwnedString mark, or a bool.
  struct Small {
    uint8_t kind = 0;
    uint8_t len = 0;
    char text[kSmallTextMax] = {};
  };
  struct Big {
    uint8_t kind;
    uint8_t len;
    uint8_t pad[6];
    void* ptr;  // the text's block or string, the list, or null for an empty container
  };
  union Storage {
    Small small;
    Big big;
    Storage() : small() {}
  };
  static_assert(sizeof(Small) == 16 && sizeof(Big) == 16);

  std::string_view TextView() const {
    if (s_.small.len <= kSmallTextMax) return {s_.small.text, s_.small.len};
    if (s_.small.len == kTextInBlock) return BlockText(s_.big.ptr);
    if (s_.small.len >= kArenaText && s_.small.len <= kArenaTextShared) {
      return {static_cast<const char*>(s_.big.ptr) + sizeof(Arena*), PadSize()};
    }
    return *static_cast<const std::string*>(s_.big.ptr);
  }
  // The list of a container that has one of its own (not a block), or
  // null for an empty one without any.
  template <class List>
  List* ListOf() const {
    return static_cast<List*>(s_.big.ptr);
  }
  // The values of a container, whichever way it keeps them.
  template <class T, class List>
  std::span<T> Span() const {
    void* p = s_.big.ptr;
    if (p == nullptr) return {};
    if (InBlock(s_.small.len)) return {BlockValues<T>(p), BlockCount()};
    List* list = ListOf<List>();
    return {list->data(), list->size()};
  }
  // Makes the block of a container into a list of its own on the heap.
  template <class List>
  void OwnList();
  // Makes a borrowed value into one holding a share of its arena.
  [[gnu::noinline]] void TakeShare() noexcept;
  // The size of a text in an arena, in the six bytes of pad.
  static constexpr std::size_t kPadSizeMax = (std::size_t{1} << 48) - 1;
  std::size_t PadSize() const { return PadNumber(0); }
  void SetPadSize(std::size_t n) { SetPadNumber(0, n); }
  static std::string_view BlockText(const void* block) {
    std::size_t n;
    std::memcpy(&n, block, sizeof n);
    return {static_cast<const char*>(block) + sizeof n, n};
  }
  void SetText(Kind kind, std::string_view text);
  void SetBool(bool b) {
    s_.small.kind = static_cast<uint8_t>(Kind::Bool);
    s_.small.len = b ? 1 : 0;
  }
  void SetContainer(Kind kind, void* list, uint8_t len = 0) {
    s_.big.kind = static_cast<uint8_t>(kind);
    s_.big.len = len;
    s_.big.pad[kSealedMark] = 0;
    s_.big.ptr = list;
  }
  // A text of up to kSmallTextMax bytes, in the value itself: copied by two
  // copies of fixed size that may overlap, without a call.
  void SetSmallText(Kind kind, std::string_view text) {
    s_.small.kind = static_cast<uint8_t>(kind);
    s_.small.len = static_cast<uint8_t>(text.size());
    detail::CopyFewBytes(s_.small.text, text.data(), text.size());
  }
  void SetArenaText(Kind kind, std::string_view text, Arena& arena) {
    if (text.size() <= kSmallTextMax) {
      SetSmallText(kind, text);
    } else if (text.size() <= kPadSizeMax) {
      SetLongArenaText(kind, text, arena);
    } else {
      SetText(kind, text);
    }
  }
  void SetLongArenaText(Kind kind, std::string_view text, Arena& arena) {
    const std::size_t n = text.size();
    Arena* owner = &arena;
    auto* block = static_cast<char*>(arena.Take(sizeof owner + n, alignof(Arena*)));
    std::memcpy(block, &owner, sizeof owner);
    detail::CopyBytes(block + sizeof owner, text.data(), n);
    s_.big.kind = static_cast<uint8_t>(kind);
    s_.big.len = kArenaText;
    SetPadSize(n);
    s_.big.ptr = block;
  }
  void Release() noexcept;
  template <class List>
  void DeleteList() noexcept;

  Storage s_;
};

static_assert(sizeof(Value) == 16);

// The key of an object member, read as a std::string_view. It is kept as a
// string value is, in 16 bytes: up to 14 bytes in itself, a longer key in a
// block of its own or, in a parsed value, in the parse's arena, where it goes
// with the arena unwalked. So it follows a value's rules: a key moved out of
// its place takes a share of its arena, a copy is made on the heap, and a
// moved-from key reads as empty.
class Key {
 public:
  Key() noexcept { text_.s_.small.kind = static_cast<uint8_t>(Kind::String); }
  Key(std::string_view s) : text_(Value::String(s)) {}  // NOLINT(google-explicit-constructor)
  Key(const char* s) : Key(std::string_view(s)) {}      // NOLINT(google-explicit-constructor)
  Key(const std::string& s) : Key(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  // Takes the text over without copying it when it is long.
  Key(std::string&& s) : text_(Value::String(std::move(s))) {}  // NOLINT(google-explicit-constructor)

  std::string_view view() const noexcept { return text_.TextView(); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  // A copy, for the callers that keep keys as strings.
  operator std::string() const { return std::string(view()); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  std::string_view substr(std::size_t at, std::size_t n = std::string_view::npos) const {
    return view().substr(at, n);
  }
  std::size_t find(std::string_view s, std::size_t at = 0) const noexcept {
    return view().find(s, at);
  }
  std::size_t find(char c, std::size_t at = 0) const noexcept { return view().find(c, at); }
  char operator[](std::size_t i) const noexcept { return view()[i]; }

  friend std::string operator+(std::string a, const Key& b) { return a.append(b.view()); }
  friend std::string operator+(const char* a, const Key& b) {
    return std::string(a).append(b.view());
  }
  friend std::string operator+(const Key& a, std::string_view b) {
    return std::string(a.view()).append(b);
  }
  friend std::string operator+(const Key& a, const char* b) {
    return std::string(a.view()).append(b);
  }
  template <class Stream>
  friend Stream& operator<<(Stream& out, const Key& k) {
    out << k.view();
    return out;
  }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Key& a, const Key& b) noexcept { return a.view() <=> b.view(); }
  friend auto operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend auto operator<=>(const Key& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend auto operator<=>(const Key& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  friend class ValueBuilder;
  Value text_;  // a string
};

inline ListView<const Value> Value::Items() const {
  assert(IsArray());
  return Span<const Value, Array>();
}
inline ListView<Value> Value::Items() {
  assert(IsArray());
  Unseal();
  return Span<Value, Array>();
}
inline ListView<const Value::Member> Value::Members() const {
  assert(IsObject());
  return Span<const Member, Object>();
}
inline ListView<Value::Member> Value::Members() {
  assert(IsObject());
  Unseal();
  return Span<Member, Object>();
}

// Makes a null value into what a token of its text says, where it stands: a
// reader builds no temporary value to move into a container. A container is
// opened empty and given its values at its end, when their count is known.
// The values built into an arena borrow it: they must stand in a block of
// that arena (the ones OpenBlock makes), under a value that holds a share of
// it; moving a value out of its place takes a share. Before their
// container's end, a reader keeps such values in room of its own, raw, and
// moves them only as they are (Relocate), never by a move of Value.
class ValueBuilder {
 public:
  static void Text(Value& at, std::string_view s) { at.SetText(Kind::String, s); }
  static void Number(Value& at, std::string_view s) { at.SetText(Kind::Number, s); }
  static void Text(Value& at, std::string_view s, Arena& arena) {
    at.SetArenaText(Kind::String, s, arena);
  }
  static void Number(Value& at, std::string_view s, Arena& arena) {
    at.SetArenaText(Kind::Number, s, arena);
  }
  static void Bool(Value& at, bool b) { at.SetBool(b); }
  static void Array(Value& at) { at.SetContainer(Kind::Array, nullptr); }
  static void Object(Value& at) { at.SetContainer(Kind::Object, nullptr); }
  // Gives the container opened at `at` its list, which it owns from now on;
  // null leaves it empty.
  static void Close(Value& at, Value::Array* items) { at.SetContainer(Kind::Array, items); }
  static void Close(Value& at, Value::Object* members) { at.SetContainer(Kind::Object, members); }

  // A member's key made where it stands, in a null value's place (a
  // Member's key is a string value, and a Member two values): its text in
  // the arena when it is long.
  static void Key(Value& at, std::string_view s, Arena& arena) {
    at.SetArenaText(Kind::String, s, arena);
  }
  static std::string_view KeyText(const Value& key) { return key.TextView(); }
  // Whether two keys made by Key have one text. A short key is all in its
  // 16 bytes, the bytes after its text still null; a long one in the arena
  // has its size in the first eight, so they differ unless the sizes agree.
  static bool SameKey(const Value& a, const Value& b) {
    uint64_t a0, b0;
    std::memcpy(&a0, &a.s_, 8);
    std::memcpy(&b0, &b.s_, 8);
    if (a0 != b0) return false;
    if (a.s_.small.len <= Value::kSmallTextMax) {
      uint64_t a1, b1;
      std::memcpy(&a1, reinterpret_cast<const char*>(&a.s_) + 8, 8);
      std::memcpy(&b1, reinterpret_cast<const char*>(&b.s_) + 8, 8);
      return a1 == b1;
    }
    return a.TextView() == b.TextView();
  }

  // Moves n values as they are, borrowed, to room that holds none: what
  // they leave is not to be ended.
  static void Relocate(const Value* from, std::size_t n, void* to) {
    detail::CopyBytes(to, static_cast<const void*>(from), n * sizeof(Value));
  }

  // A block in the arena for n values of type T (a Value or a Member), its
  // arena first: where its values go, built in place or relocated there.
  template <class T>
  static T* TakeBlock(std::size_t n, Arena& arena) {
    static_assert(alignof(T) <= alignof(Arena*) && Value::kBlockHead % alignof(T) == 0);
    assert(n <= Value::kBlockCountMax);
    void* block = arena.Take(Value::kBlockHead + n * sizeof(T), alignof(Arena*));
    assert(block != nullptr);  // an arena is sealed only once its parse is over
    Arena* owner = &arena;
    std::memcpy(block, &owner, sizeof owner);
    return Value::BlockValues<T>(block);
  }
  // Gives the container opened at `at` the first n values of the block
  // whose values start at `values`. sealed: nothing in them needs ending
  // one by one (see Value::kSealedMark).
  template <class T>
  static void GiveBlock(Value& at, T* values, std::size_t n, bool sealed) {
    at.s_.big.ptr = reinterpret_cast<char*>(values) - Value::kBlockHead;
    at.s_.big.len = Value::kArenaBlock;
    at.s_.big.pad[Value::kSealedMark] = sealed ? 1 : 0;
    at.SetBlockCount(n);
  }
};

}  // namespace quinda::json
