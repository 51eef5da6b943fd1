#include "internal/json/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/json/quote.hpp"
#include "internal/json/text_writer.hpp"
#include "internal/json/tokenizer.hpp"
#include "internal/json/write.hpp"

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
  const Shape* shape;  // what of the container is built; null: all of it
};

// The shape that a container opened where a value of shape s goes keeps:
// none (the whole container) when s describes the other kind.
const Shape* Opened(const Shape* s, bool object) {
  if (s == nullptr || (s->of != Shape::Of::List) != object) return nullptr;
  return s;
}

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
  // The list that the container at the end of from gets, or null when it is
  // empty; from is left empty for the next container at its depth.
  template <class List>
  static List* Finish(List& from) {
    if (from.empty()) return nullptr;
    if (from.size() >= kHandOver) {
      auto* list = new List(std::move(from));
      from = List();
      return list;
    }
    auto* list =
        new List(std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
    return list;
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
  static void Text(Value& at, std::string_view s) { at.SetText(Kind::String, s); }
  static void Number(Value& at, std::string_view s) { at.SetText(Kind::Number, s); }
  static void Bool(Value& at, bool b) {
    at.s_.small.kind = static_cast<uint8_t>(Kind::Bool);
    at.s_.small.len = b ? 1 : 0;
  }
  // An open container, empty until its end gives it its list.
  static void Array(Value& at) { at.SetContainer(Kind::Array, nullptr); }
  static void Object(Value& at) { at.SetContainer(Kind::Object, nullptr); }
  template <class List>
  static void Close(Value& at, List* list) {
    at.s_.big.ptr = list;
  }
};

namespace {

// The plain integers that follow in a list, the items of the longest lists,
// are counted before they are read, so a run of millions takes its room once
// instead of doubling its way there (which wrote twice its memory, all of it
// fresh pages). The room still at least doubles, so short runs between other
// items grow the list as often as before.
void TakeIntegerItems(Tokenizer& tz, Value::Array& items) {
  const std::size_t more = tz.CountIntegerItems();
  if (more == 0) return;
  if (items.size() + more > items.capacity()) {
    items.reserve(std::max(items.size() + more, items.capacity() * 2));
  }
  std::string_view n;
  while (tz.NextIntegerItem(n)) ValueBuilder::Number(items.emplace_back(), n);
}

// Reads one value without building it: a scalar, or a container to its end,
// checked as Parse checks what it builds.
Status SkipValue(Tokenizer& tz) {
  Token tok;
  std::size_t depth = 0;
  do {
    if (Status s = tz.Next(tok); !s) return s;
    switch (tok.kind) {
      case TokenKind::End:
        return Fail(MakeSyntaxError("unexpected end of JSON input", tok.offset));
      case TokenKind::BeginArray:
      case TokenKind::BeginObject:
        ++depth;
        break;
      case TokenKind::EndArray:
      case TokenKind::EndObject:
        --depth;
        break;
      case TokenKind::Number:
        tz.SkipIntegerItems();  // passes nothing outside a list
        break;
      default:
        break;
    }
  } while (depth > 0);
  return {};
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

namespace {

Status CheckSize(std::string_view text, const ParseOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return Fail(Error::WithText(fmt::format("json: input exceeds {} bytes", options.max_bytes),
                                ErrInputTooLarge()));
  }
  return {};
}

// After the one value: nothing but whitespace, unless trailing text is allowed.
Status CheckEnd(Tokenizer& tz, const ParseOptions& options) {
  if (options.allow_trailing) return {};
  int c = tz.PeekByte();
  if (c < 0) return {};
  return Fail(MakeSyntaxError(
      "invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " after top-level value",
      tz.Offset()));
}

Error DuplicateKey(std::string_view key, std::size_t offset) {
  return MakeSyntaxError("duplicate object key " + Quote(key), offset);
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  return Parse(text, options, nullptr);
}

Result<Value> Parse(std::string_view text, const ParseOptions& options, const Shape* shape) {
  if (Status s = CheckSize(text, options); !s) return Fail(s.error());
  if (options.duplicates == Duplicates::Refuse) shape = nullptr;
  Tokenizer tz(text, TokenizerOptions{options.require_utf8, options.max_depth});
  Value root;
  std::vector<Frame> stack;
  Pending pending;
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
    if (!stack.back().object) return pending.items[stack.size() - 1].emplace_back();
    return *slot;
  };

  while (!done) {
    if (Status s = tz.Next(tok); !s) return Fail(s.error());
    switch (tok.kind) {
      case TokenKind::End:
        return Fail(MakeSyntaxError("unexpected end of JSON input", tok.offset));
      case TokenKind::BeginArray: {
        const Shape* kept = Opened(next_shape(), false);
        Pending::At(pending.items, stack.size()).clear();
        Value& at = place();
        ValueBuilder::Array(at);
        stack.push_back(Frame{&at, false, nullptr, kept});
        continue;
      }
      case TokenKind::BeginObject: {
        const Shape* kept = Opened(next_shape(), true);
        Pending::At(pending.members, stack.size()).clear();
        Value& at = place();
        ValueBuilder::Object(at);
        stack.push_back(Frame{&at, true, nullptr, kept});
        continue;
      }
      case TokenKind::EndArray:
        ValueBuilder::Close(*stack.back().container,
                            Pending::Finish(pending.items[stack.size() - 1]));
        stack.pop_back();
        break;
      case TokenKind::EndObject:
        ValueBuilder::Close(*stack.back().container,
                            Pending::Finish(pending.members[stack.size() - 1]));
        stack.pop_back();
        break;
      case TokenKind::Key: {
        Frame& f = stack.back();
        Value::Object& members = pending.members[stack.size() - 1];
        slot = nullptr;
        if (options.duplicates != Duplicates::Keep) {
          std::size_t at = FindKey(f, members, tok.text);
          if (at != std::string::npos) {
            if (options.duplicates == Duplicates::Refuse) {
              return Fail(DuplicateKey(tok.text, tok.offset));
            }
            members[at].second = Value();
            slot = &members[at].second;
          }
        }
        if (slot == nullptr) {
          members.emplace_back(std::piecewise_construct, std::forward_as_tuple(tok.text),
                               std::forward_as_tuple());
          Remember(f, members, members.size() - 1);
          slot = &members.back().second;
        }
        member_shape = nullptr;
        if (f.shape != nullptr) {
          if (f.shape->of == Shape::Of::Map) {
            member_shape = Shape::Deref(f.shape->inner);
          } else if (const auto* field = f.shape->Field(tok.text)) {
            member_shape = Shape::Deref(field->second);
          } else if (Status s = SkipValue(tz); !s) {
            return Fail(s.error());
          }  // a member the shape leaves out keeps its key and stands as null
        }
        continue;
      }
      case TokenKind::String:
        ValueBuilder::Text(place(), tok.text);
        break;
      case TokenKind::Number:
        ValueBuilder::Number(place(), tok.text);
        if (!stack.empty() && !stack.back().object) {
          TakeIntegerItems(tz, pending.items[stack.size() - 1]);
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
  }

  if (Status s = CheckEnd(tz, options); !s) return Fail(s.error());
  return root;
}

namespace {

// The keys of one open object, for finding a repeated one: a short list is
// searched directly, a long one through open addressing over the list. Keys
// are views of the text where they stand in it unescaped, copies otherwise.
class SeenKeys {
 public:
  void Clear() {
    keys_.clear();
    slots_.clear();
    owned_.clear();
  }
  // False when key was seen before; remembers it otherwise. text holds the
  // whole input: a key within it stays valid for the whole reading.
  bool Add(std::string_view key, std::string_view text) {
    if (keys_.size() < kLinearKeys) {
      for (std::string_view k : keys_) {
        if (k == key) return false;
      }
      keys_.push_back(Keep(key, text));
      return true;
    }
    if (keys_.size() * 2 >= slots_.size()) Rebuild();
    std::size_t i = Hash(key) & mask_;
    for (; slots_[i] != kEmpty; i = (i + 1) & mask_) {
      if (keys_[slots_[i]] == key) return false;
    }
    slots_[i] = static_cast<uint32_t>(keys_.size());
    keys_.push_back(Keep(key, text));
    return true;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static std::size_t Hash(std::string_view s) { return std::hash<std::string_view>()(s); }
  std::string_view Keep(std::string_view key, std::string_view text) {
    if (key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size()) {
      return key;
    }
    return owned_.emplace_back(key);
  }
  void Rebuild() {
    std::size_t size = 64;
    while (size < keys_.size() * 4) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      std::size_t i = Hash(keys_[k]) & mask_;
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = static_cast<uint32_t>(k);
    }
  }
  std::vector<std::string_view> keys_;
  std::vector<uint32_t> slots_;
  std::size_t mask_ = 0;
  std::deque<std::string> owned_;  // keys that were unescaped, at stable places
};

}  // namespace

namespace {

// One reading of the text. Writing, it appends to out and, given put, hands
// out on in pieces of piece_bytes cut just before a line break (between two
// tokens) or, writing lines, just after a line or before a comma between two
// tokens; not writing, it only checks the text. check_keys: looks for
// repeated keys, which the options refuse or decline. lines: the text is
// written as JSON lines in that frame, the items of a top-level array each
// on a line, any other value as one.
template <bool kWrite>
Result<Reformatted> ReformatPass(std::string_view text, const ParseOptions& parse,
                                 const WriteOptions& write, std::size_t base, bool check_keys,
                                 std::string& out, std::size_t piece_bytes, const PieceWriter* put,
                                 const LineFrame* lines = nullptr) {
  const std::size_t start = out.size();
  Tokenizer tz(text, TokenizerOptions{parse.require_utf8, parse.max_depth});
  struct Open {
    bool object;
    bool empty;
  };
  std::vector<Open> stack;
  // One per open object, by depth; a deque, as growing it must not move the
  // keys of the objects still open.
  std::deque<SeenKeys> keys;
  Token tok;
  detail::Writer w(out, write);
  if (kWrite && put != nullptr) w.Pieces(piece_bytes, put, lines != nullptr);
  char* p = w.Start();

  auto add = [&](std::string_view piece) {
    if constexpr (kWrite)
      p = detail::Writer::Copy(w.Need(p, piece.size()), piece.data(), piece.size());
  };
  // The comma and line before the next item of the innermost array or
  // member of the innermost object.
  auto next = [&]() {
    Open& o = stack.back();
    if constexpr (kWrite) p = w.Newline(p, base + stack.size(), !o.empty);
    o.empty = false;
  };
  auto fail = [&](Error e) -> Result<Reformatted> {
    out.resize(start);
    return Fail(std::move(e));
  };

  // JSON lines: split, the top-level array whose items are the lines, is the
  // bottom of the stack, and its own brackets and commas are not written.
  bool split = false;
  std::size_t line = 0;
  auto begin_line = [&] {
    if constexpr (kWrite) add(lines->before);
  };
  auto end_line = [&] {
    if constexpr (kWrite) {
      add(lines->after(++line));
      p = w.Cut(p);
    }
  };
  // Whether the innermost open container is the split array.
  auto at_lines = [&] { return split && stack.size() == 1; };

  if constexpr (kWrite) {
    if (lines != nullptr) {
      split = tz.PeekByte() == '[';
      if (!split) begin_line();
    }
  }

  do {
    if (Status s = tz.Next(tok); !s) return fail(s.error());
    if (tok.kind == TokenKind::End) {
      return fail(MakeSyntaxError("unexpected end of JSON input", tok.offset));
    }
    if (tok.kind == TokenKind::EndArray || tok.kind == TokenKind::EndObject) {
      const Open o = stack.back();
      if (at_lines()) {
        stack.pop_back();
        continue;
      }
      stack.pop_back();
      if constexpr (kWrite) {
        if (!o.empty) p = w.Newline(p, base + stack.size(), false);
      }
      add(o.object ? "}" : "]");
      if (at_lines()) end_line();
      continue;
    }
    if (tok.kind == TokenKind::Key) {
      if (check_keys && !keys[stack.size() - 1].Add(tok.text, text)) {
        if (parse.duplicates == Duplicates::Refuse) return fail(DuplicateKey(tok.text, tok.offset));
        out.resize(start);
        return Reformatted::Declined;
      }
      next();
      if constexpr (kWrite) p = w.Text(p, tok.text);
      add(write.indent > 0 ? ": " : ":");
      continue;
    }
    if (at_lines()) {
      begin_line();
    } else if (!stack.empty() && !stack.back().object) {
      next();
    }
    switch (tok.kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject: {
        const bool object = tok.kind == TokenKind::BeginObject;
        if (!(split && stack.empty())) add(object ? "{" : "[");
        stack.push_back(Open{object, true});
        if (object && check_keys) {
          if (keys.size() < stack.size()) keys.resize(stack.size());
          keys[stack.size() - 1].Clear();
        }
        continue;
      }
      case TokenKind::String:
        if constexpr (kWrite) p = w.Text(p, tok.text);
        break;
      case TokenKind::Number:
        if constexpr (kWrite) p = w.Number(p, tok.text);
        break;
      case TokenKind::True:
        add("true");
        break;
      case TokenKind::False:
        add("false");
        break;
      default:
        add("null");
        break;
    }
    // The plain integers that follow in a list, the most frequent items of
    // long lists, are read and written at once.
    if (at_lines()) {
      end_line();
      if constexpr (kWrite) {
        std::string_view n;
        while (tz.NextIntegerItem(n)) {
          begin_line();
          p = w.Number(p, n);
          end_line();
        }
      }
    } else if (!stack.empty() && !stack.back().object) {
      if constexpr (kWrite) {
        const std::size_t level = base + stack.size();
        std::string_view n;
        while (tz.NextIntegerItem(n)) {
          p = w.Newline(p, level, true);
          p = w.Number(p, n);
        }
      } else {
        tz.SkipIntegerItems();
      }
    }
  } while (!stack.empty());

  if (Status s = CheckEnd(tz, parse); !s) return fail(s.error());
  if constexpr (kWrite) {
    if (lines != nullptr && !split) end_line();
    if (!w.Finish(p)) return Reformatted::Stopped;
  }
  return Reformatted::Written;
}

}  // namespace

namespace {

// Reads the text once to check it, then writes it: nothing is handed on
// unless the whole text is sound.
Result<Reformatted> Reformat(std::string_view text, const ParseOptions& parse,
                             const WriteOptions& write, std::size_t base, std::size_t piece_bytes,
                             const PieceWriter& put, const LineFrame* lines) {
  if (Status s = CheckSize(text, parse); !s) return Fail(s.error());
  if (write.sort_keys) return Reformatted::Declined;
  std::string piece;
  auto checked = ReformatPass<false>(text, parse, write, base, parse.duplicates != Duplicates::Keep,
                                     piece, 0, nullptr);
  if (!checked || *checked != Reformatted::Written) return checked;
  piece.reserve(std::min(piece_bytes, text.size() * 2) + 4096);
  // Read and found sound: no key repeats, no error can come.
  return ReformatPass<true>(text, parse, write, base, false, piece, piece_bytes, &put, lines);
}

}  // namespace

Result<Reformatted> ReformatPieces(std::string_view text, const ParseOptions& parse,
                                   const WriteOptions& write, int depth, std::size_t piece_bytes,
                                   const PieceWriter& put) {
  return Reformat(text, parse, write, static_cast<std::size_t>(depth > 0 ? depth : 0), piece_bytes,
                  put, nullptr);
}

Result<Reformatted> ReformatLines(std::string_view text, const ParseOptions& parse,
                                  const WriteOptions& write, const LineFrame& lines,
                                  std::size_t piece_bytes, const PieceWriter& put) {
  WriteOptions compact = write;
  compact.indent = 0;
  compact.final_newline = false;
  return Reformat(text, parse, compact, 0, piece_bytes, put, &lines);
}

}  // namespace quinda::json
