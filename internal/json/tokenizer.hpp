// A streaming JSON token reader.
//
// Yields the delimiters of arrays and objects, object keys and scalars one at
// a time, checking the grammar between them (commas, colons, where a value may
// begin) without recursion: nesting is kept on an explicit stack, so depth is
// bounded by TokenizerOptions::max_depth and never by the machine stack.
// Syntax errors read like Go's encoding/json ("invalid character 'x' looking
// for beginning of value", "unexpected end of JSON input") and carry the byte
// offset as a SyntaxError node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/error.hpp"

namespace quinda::json {

enum class TokenKind : uint8_t {
  End,  // no more input (whitespace only remained); not an error by itself
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  Key,     // text: the decoded key
  String,  // text: the decoded string
  Number,  // text: the number as written
  True,
  False,
  Null,
};

struct Token {
  TokenKind kind = TokenKind::End;
  // Key, String, Number: valid until the next call on the tokenizer.
  std::string_view text;
  std::size_t offset = 0;  // byte offset where the token starts
};

// An error of the grammar at a byte offset.
class SyntaxError final : public ErrorNode {
 public:
  SyntaxError(std::string msg, std::size_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Text() const override { return msg_; }
  const ErrorNode* CauseNode() const override { return nullptr; }
  std::size_t Offset() const { return offset_; }

 private:
  std::string msg_;
  std::size_t offset_;
};

struct TokenizerOptions {
  bool require_utf8 = true;     // false: invalid UTF-8 in strings reads as U+FFFD
  std::size_t max_depth = 512;  // open arrays/objects beyond this are refused
};

class Tokenizer {
  static constexpr uint64_t kSpaceBits =
      uint64_t{1} << ' ' | uint64_t{1} << '\t' | uint64_t{1} << '\n' | uint64_t{1} << '\r';

 public:
  explicit Tokenizer(std::string_view input, const TokenizerOptions& options = {});

  // Reads the next token. At the end of input the token is End (also when
  // arrays or objects are still open: the caller decides what that means).
  // Values may follow one another at the top level; the caller refuses them
  // when it wants exactly one.
  Status Next(Token& token);
  // Next, where the text must go on: inside a value, or where a value must
  // come. The end of input is then the error "unexpected end of JSON input".
  Status Need(Token& token) {
    if (Status s = Next(token); !s) return s;
    if (token.kind == TokenKind::End) return Fail(UnexpectedEnd(token.offset));
    return {};
  }
  // Passes over the rest of the value that first, the token just read,
  // begins: nothing for a scalar, a container to its end, checked as Next
  // reads it and its runs of integers passed at once.
  Status SkipValue(const Token& first);
  // After the one value of a text: nothing but whitespace may follow
  // ("invalid character 'x' after top-level value").
  Status ExpectEnd();

  // In a list, after an item: passes over the items that follow as long as
  // each is a plain integer (digits that no fraction or exponent follows),
  // the way Next would read them, and gives their count. For checking a
  // text without its tokens.
  std::size_t SkipIntegerItems();
  // How many such integers follow, reading nothing: what SkipIntegerItems
  // would pass over.
  std::size_t CountIntegerItems() const;
  // The next item of the list when it is such an integer (the text of a
  // Number token Next would give), or false, having read nothing.
  bool NextIntegerItem(std::string_view& text) {
    return state_ == State::ArrayComma && NextIntegerItemAt(pos_, text);
  }

  // The next item of the list when it is an empty array or object ("[]" or
  // "{}", whitespace allowed within), read as Next would read its two
  // tokens; open is its opening bracket. False, having read nothing, when
  // the next item is anything else or the depth it opens would be refused
  // (Next then says why).
  [[gnu::always_inline]] bool NextEmptyItem(char& open) {
    return state_ == State::ArrayComma && NextEmptyItemAt(pos_, stack_.size(), open);
  }
  // How many such items follow, reading nothing: what NextEmptyItem would
  // read, one call after another.
  std::size_t CountEmptyItems() const {
    return state_ == State::ArrayComma ? CountEmptyItemsAt(pos_, stack_.size()) : 0;
  }

  // The next byte that is not JSON whitespace, or -1 at the end of input.
  // Skips the whitespace; consumes nothing else.
  int PeekByte();

  // For a reader that walks the grammar itself and leaves to the tokenizer
  // only what a token holds: the string whose opening quote is at `at`, or
  // the number that starts there, read as Next reads it (the same text, the
  // same refusals); `at` moves past it. The tokenizer's own place and state
  // are not kept.
  Status StringAt(std::size_t& at, std::string_view& out) {
#if defined(__SSE2__)
    // The usual string, a key above all, is plain and ends within the
    // sixteen bytes after its quote: read here, as ReadString would read it.
    if (in_.size() - at > 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_.data() + at + 1));
      // Signed, the bytes above 0x7F are below 0x20 as the controls are.
      const int special = _mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')),
                                    _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
                       _mm_cmplt_epi8(w, _mm_set1_epi8(0x20))));
      if (special != 0) {
        const auto len = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(special)));
        if (in_[at + 1 + len] == '"') {
          out = in_.substr(at + 1, len);
          at += len + 2;
          return {};
        }
      }
    }
#endif
    pos_ = at;
    Status s = ReadString(out);
    at = pos_;
    return s;
  }
  Status NumberAt(std::size_t& at, std::string_view& out) {
    pos_ = at;
    Status s = ReadNumber(out);
    at = pos_;
    return s;
  }
  // For such a reader: passes over the value that starts at `at` (after
  // any whitespace), a member's value in an object open at depth `depth`,
  // as Need and SkipValue read it; `at` moves past it.
  Status SkipValueAt(std::size_t& at, std::size_t depth);
  // For such a reader, in a list whose item ends at `at` and which is open
  // at depth `depth` (the count of containers open, itself included): how
  // many plain integers, or how many empty arrays and objects, follow, as
  // CountIntegerItems and CountEmptyItems count them.
  std::size_t CountIntegerItemsAt(std::size_t at) const { return IntegerRunFrom(at); }
  // And passes over them, as SkipIntegerItems does, moving `at` past them.
  std::size_t SkipIntegerItemsAt(std::size_t& at) const { return IntegerRunFrom(at); }
  // Passes over the empty arrays and objects that follow, as long as each
  // stands with nothing about its comma and brackets (",{}" or ",[]"), the
  // way NextEmptyItemAt would read them one after another, moving `at` past
  // them, and gives their count.
  std::size_t SkipCompactEmptyItemsAt(std::size_t& at, std::size_t depth) const {
    return depth < options_.max_depth ? CompactEmptyRun(at) : 0;
  }
  // SkipCompactEmptyItemsAt where the tokenizer stands: none outside a list.
  std::size_t SkipCompactEmptyItems() {
    return state_ == State::ArrayComma ? SkipCompactEmptyItemsAt(pos_, stack_.size()) : 0;
  }
  // And the next such item, as NextIntegerItem and NextEmptyItem read it,
  // moving `at` past it.
  [[gnu::always_inline]] bool NextIntegerItemAt(std::size_t& at, std::string_view& text) const {
    std::size_t from = 0;
    std::size_t to = 0;
    if (!IntegerItem(at, from, to)) return false;
    text = in_.substr(from, to - from);
    at = to;
    return true;
  }
  [[gnu::always_inline]] bool NextEmptyItemAt(std::size_t& at, std::size_t depth,
                                              char& open) const {
    std::size_t next = 0;
    if (!EmptyItemIn(at, depth, open, next)) return false;
    at = next;
    return true;
  }
  std::size_t CountEmptyItemsAt(std::size_t at, std::size_t depth) const {
    std::size_t count = 0;
    std::size_t next = 0;
    char open = 0;
    for (; EmptyItemIn(at, depth, open, next); at = next) ++count;
    return count;
  }

  static bool Space(unsigned char c) { return c <= ' ' && ((kSpaceBits >> c) & 1u) != 0; }

  std::size_t Offset() const { return pos_; }
  std::size_t Depth() const { return stack_.size(); }

 private:
  enum class State : uint8_t {
    TopValue,
    ArrayStart,
    ArrayValue,
    ArrayComma,
    ObjectStart,
    ObjectKey,
    ObjectColon,
    ObjectValue,
    ObjectComma,
  };

  // Whether a value may begin in the state: one bit for each state.
  static constexpr unsigned kValueStates =
      1u << static_cast<unsigned>(State::TopValue) | 1u << static_cast<unsigned>(State::ArrayStart) |
      1u << static_cast<unsigned>(State::ArrayValue) | 1u << static_cast<unsigned>(State::ObjectValue);
  bool ValueAllowed() const { return ((kValueStates >> static_cast<unsigned>(state_)) & 1u) != 0; }
  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
  // A comma and a plain integer next, from position at: the integer's place.
  bool IntegerItem(std::size_t at, std::size_t& from, std::size_t& to) const {
    const std::size_t n = in_.size();
    std::size_t i = at;
    while (i < n && Space(in_[i])) ++i;
    if (i >= n || in_[i] != ',') return false;
    ++i;
    while (i < n && Space(in_[i])) ++i;
    if (i >= n || !Digit(in_[i])) return false;
    std::size_t end = i + 1;
    if (in_[i] != '0') {
      while (end < n && Digit(in_[end])) ++end;
    }
    const char after = end < n ? in_[end] : ' ';
    if (Digit(after) || after == '.' || after == 'e' || after == 'E') return false;
    from = i;
    to = end;
    return true;
  }
  // An empty array or object as the next item of a list open at depth, from
  // position at (a comma may follow it): its opening bracket and the
  // position after it.
  [[gnu::always_inline]] bool EmptyItemIn(std::size_t at, std::size_t depth, char& open,
                                          std::size_t& next) const {
    // The usual form first: a comma and the two brackets, nothing between.
    if (in_.size() - at >= 3 && in_[at] == ',' &&
        ((in_[at + 1] == '{' && in_[at + 2] == '}') ||
         (in_[at + 1] == '[' && in_[at + 2] == ']')) &&
        depth < options_.max_depth) {
      open = in_[at + 1];
      next = at + 3;
      return true;
    }
    // The usual other cases, the end of the list or an item of another kind
    // right after its comma, need no closer look.
    if (at < in_.size()) {
      const char c = in_[at];
      if (c == ']' || c == '}') return false;
      if (c == ',' && in_.size() - at >= 2) {
        const char d = in_[at + 1];
        if (d != '{' && d != '[' && !Space(static_cast<unsigned char>(d))) return false;
      }
    }
    return SpacedEmptyItem(at, depth, open, next);
  }
  // EmptyItemIn of an item with whitespace about its comma or brackets.
  bool SpacedEmptyItem(std::size_t at, std::size_t depth, char& open, std::size_t& next) const;
  // From at, the comma after an item of a list: passes sixteen bytes at a
  // time over the items that are plain integers with no space about their
  // commas, adding their count, and gives where it stopped (a comma), which
  // is at itself when the next bytes are anything else. IntegerItem reads
  // the rest, as it would have read these.
  std::size_t IntegerChunks(std::size_t at, std::size_t& count) const;
  // The count of the compact empty items from at, which it moves past them.
  std::size_t CompactEmptyRun(std::size_t& at) const;
  // The count of such integers from at, the comma after an item, which it
  // moves past them: none outside a list.
  std::size_t IntegerRun(std::size_t& at) const {
    return state_ == State::ArrayComma ? IntegerRunFrom(at) : 0;
  }
  // IntegerRun in a list, wherever the tokenizer stands.
  std::size_t IntegerRunFrom(std::size_t& at) const;
  // After a value in the container open, the state where its comma may come.
  void ValueEnd() {
    static constexpr State kAfter[] = {
        State::TopValue,    State::ArrayComma,  State::ArrayComma,  State::ArrayComma,
        State::ObjectStart, State::ObjectKey,   State::ObjectColon, State::ObjectComma,
        State::ObjectComma,
    };
    state_ = kAfter[static_cast<unsigned>(state_)];
  }
  static Error UnexpectedEnd(std::size_t at);
  Error TokenError(unsigned char c) const;
  // The failure of a byte that cannot come where it stands.
  Status Refuse(unsigned char c) const;
  // The steps of Next, one for each kind of byte a token starts with.
  bool IntegerToken(Token& token);
  Status OpenToken(Token& token, State inner, TokenKind kind);
  Status CloseToken(Token& token, State empty, State after_item, TokenKind kind);
  bool Separator(unsigned char c);
  Status StringToken(Token& token);
  Status LiteralToken(Token& token, unsigned char c);
  Status NumberToken(Token& token, unsigned char c);
  // A string from its opening quote at pos_; the usual one, of plain bytes
  // and UTF-8 only, as a view of the input.
  Status ReadString(std::string_view& out);
  // The rest of a string from i, the first byte that is neither plain nor
  // UTF-8 (an escape, a control, a byte that is no UTF-8, or the end),
  // decoded into scratch_; the string began at start.
  Status ReadEscapedString(std::size_t start, std::size_t i, std::string_view& out);
  // Decodes the escape at i to w, which has room for four bytes, and moves
  // both past it.
  Status ReadEscape(std::size_t& i, char*& w);
  // The \u escape at i, with the escaped low surrogate that may follow it.
  Status ReadUnicodeEscape(std::size_t& i, char*& w);
  // The error of the \u escape at h - 2 whose four digits are wanting.
  Error HexError(std::size_t h) const;
  // Where in scratch_ to write k bytes from w, which points into it.
  char* Room(char* w, std::size_t k);
  char* GrowScratch(std::size_t used, std::size_t k);
  Status ReadNumber(std::string_view& out);
  Error NumberError(std::size_t i, std::string_view context) const;
  Status ReadLiteral(std::string_view word);
  Status Open(State inner);

  std::string_view in_;
  TokenizerOptions options_;
  std::size_t pos_ = 0;
  State state_ = State::TopValue;
  std::vector<State> stack_;
  std::string scratch_;
};

// The description of a byte in syntax errors, as Go quotes it: 'x', '\n',
// '\x01', '"', '\''; bytes above 0x7F are shown as the code point of the same
// number (so a UTF-8 byte-order mark starts with 'ï').
std::string QuoteChar(unsigned char c);

// Creates a SyntaxError.
Error MakeSyntaxError(std::string msg, std::size_t offset);

}  // namespace quinda::json
