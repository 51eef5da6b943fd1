#include "internal/json/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/hex.hpp"
#include "internal/json/escape.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Bytes that a string's fast path copies as they are.
constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlain();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

#if defined(__SSE2__)
// How the sixteen bytes at p, from the first byte of a character, read as
// the text of a string: Run when they are plain bytes and whole valid UTF-8
// characters, but for the last character, which may go on past them; Stop
// at a quote, a backslash or a control; Check at a character that may not
// be valid UTF-8 (the byte loop decides). passed: the bytes before where
// the run goes on, the stop, or the character to check.
enum class Block : uint8_t { Run, Stop, Check };
inline Block Utf8Block(const unsigned char* p, unsigned& passed) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto bits = [](__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); };
  // Compared as signed bytes, those above 0x7F are below all others, in
  // their order: each kind of them is a range between two bounds.
  const auto above = [&](int c) {
    return bits(_mm_cmpgt_epi8(w, _mm_set1_epi8(static_cast<char>(c))));
  };
  const auto below = [&](int c) {
    return bits(_mm_cmplt_epi8(w, _mm_set1_epi8(static_cast<char>(c))));
  };
  const auto equal = [&](int c) {
    return bits(_mm_cmpeq_epi8(w, _mm_set1_epi8(static_cast<char>(c))));
  };
  const uint32_t high = bits(w);
  const uint32_t special = equal('"') | equal('\\') | (below(0x20) & ~high);
  const uint32_t cont = high & ~above(0xBF);                             // 0x80 to 0xBF
  const uint32_t lead = high & above(0xC1);                              // 0xC2 and above
  const uint32_t lead3 = high & above(0xDF);                             // 0xE0 and above
  const uint32_t lead4 = high & above(0xEF);                             // 0xF0 and above
  const uint32_t never = (high & ~cont & ~lead) | (high & above(0xF4));  // C0, C1, F5 to FF
  // Each lead wants one, two or three continuation bytes after it, and each
  // continuation byte must be wanted; bits 16 and above stand for the bytes
  // after the block.
  const uint32_t wanted = lead << 1 | lead3 << 2 | lead4 << 3;
  // The second bytes the leads E0, ED, F0 and F4 take are a narrower range:
  // no overlong form, no surrogate, nothing above U+10FFFF.
  const uint32_t below_a0 = below(0xA0);  // 0x80 to 0x9F
  const uint32_t below_90 = below(0x90);  // 0x80 to 0x8F
  const uint32_t narrow = (equal(0xE0) << 1 & below_a0) | (equal(0xED) << 1 & cont & ~below_a0) |
                          (equal(0xF0) << 1 & below_90) | (equal(0xF4) << 1 & cont & ~below_90);
  const uint32_t wrong = ((wanted ^ cont) | never | narrow) & 0xFFFF;
  const uint32_t stop = wrong | special;
  if (stop == 0) {
    // The character that goes on past the block starts at its last lead.
    passed = (wanted >> 16) == 0 ? 16 : 31 - static_cast<unsigned>(__builtin_clz(lead));
    return Block::Run;
  }
  const auto at = static_cast<unsigned>(__builtin_ctz(stop));
  if (((wrong >> at) & 1) == 0) {
    passed = at;
    return Block::Stop;
  }
  // Every character before the last one to start ahead of the first wrong
  // byte is whole and valid: the byte loop reads that one.
  const uint32_t starts = ~cont & ((1u << at) - 1);
  passed = starts == 0 ? 0 : 31 - static_cast<unsigned>(__builtin_clz(starts));
  return Block::Check;
}
#endif

// Passes plain bytes and valid UTF-8 characters from i, the first byte of
// a character, one word or character at a time: see PassText.
inline std::size_t PassTextBytes(const unsigned char* s, std::size_t i, std::size_t n) {
  for (;;) {
    // Each test below is true of a word exactly when one of its bytes is a
    // quote, a backslash, a control or above 0x7F.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t backslash = w ^ (kOnes * '\\');
      const uint64_t special =
          ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
      if ((special & kHigh) != 0) break;
      i += 8;
    }
    while (i < n && kPlain[s[i]]) ++i;
    if (i >= n || s[i] < 0x80) return i;
    const std::size_t len = utf8::SequenceLength(s + i, n - i);
    if (len == 0) return i;
    i += len;
  }
}

#if defined(__SSE2__)
// PassText from i, a byte above 0x7F: sixteen bytes at a time, plain or
// UTF-8, while sixteen remain.
[[gnu::noinline]] std::size_t PassUtf8Text(const unsigned char* s, std::size_t i, std::size_t n) {
  while (n - i >= 16) {
    unsigned passed = 0;
    const Block b = Utf8Block(s + i, passed);
    i += passed;
    if (b == Block::Stop) return i;
    if (b == Block::Check) {
      const std::size_t len = s[i] < 0x80 ? 1 : utf8::SequenceLength(s + i, n - i);
      if (len == 0) return i;
      i += len;
    }
  }
  return PassTextBytes(s, i, n);
}
#endif

// Passes the text of a string from i, the first byte of a character: plain
// bytes and valid UTF-8 characters, up to the first byte that is neither (a
// quote, a backslash, a control, a byte that is not valid UTF-8 there) or
// the end. Where SSE2 is there (every x86-64), sixteen bytes at a time
// while sixteen remain.
[[gnu::always_inline]] inline std::size_t PassText(const unsigned char* s, std::size_t i,
                                                   std::size_t n, bool& closed) {
#if defined(__SSE2__)
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i space16 = _mm_set1_epi8(0x20);
  while (n - i >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed, the bytes above 0x7F are below 0x20 as the controls are.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote16), _mm_cmpeq_epi8(w, backslash16)),
                     _mm_cmplt_epi8(w, space16));
    const int found = _mm_movemask_epi8(special);
    if (found != 0) {
      // What stops the run is told by the masks, not read again.
      const int at = __builtin_ctz(found);
      i += static_cast<std::size_t>(at);
      const int quotes = _mm_movemask_epi8(_mm_cmpeq_epi8(w, quote16));
      closed = ((quotes >> at) & 1) != 0;
      if (((_mm_movemask_epi8(w) >> at) & 1) == 0) return i;
      i = PassUtf8Text(s, i, n);
      closed = i < n && s[i] == '"';
      return i;
    }
    i += 16;
  }
#endif
  i = PassTextBytes(s, i, n);
  closed = i < n && s[i] == '"';
  return i;
}

// Passes the decimal digits from i: eight at a time while eight bytes
// remain, where a word's bytes are in memory order.
inline std::size_t PassDigits(const unsigned char* s, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // Digits become 0 to 9; the high bit of each other byte is then set.
      const uint64_t x = w ^ (kOnes * '0');
      const uint64_t other = (((x & ~kHigh) + kOnes * (0x80 - 10)) | x) & kHigh;
      if (other != 0) return i + static_cast<std::size_t>(std::countr_zero(other) >> 3);
      i += 8;
    }
  }
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// hex::Value of every byte, looked up.
constexpr std::array<int8_t, 256> MakeHexValues() {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(hex::Value(static_cast<char>(c)));
  return t;
}
constexpr std::array<int8_t, 256> kHexValues = MakeHexValues();

// Reads four hex digits at p (n bytes available); -1 when they are not that.
inline int ReadHex4(const unsigned char* p, std::size_t n) {
  if (n < 4) return -1;
  const int a = kHexValues[p[0]];
  const int b = kHexValues[p[1]];
  const int c = kHexValues[p[2]];
  const int d = kHexValues[p[3]];
  if ((a | b | c | d) < 0) return -1;
  return a << 12 | b << 8 | c << 4 | d;
}

// The byte each two-character escape stands for, by its second character;
// 0 for every character that makes no such escape.
constexpr std::array<char, 256> MakeUnescapes() {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr std::array<char, 256> kUnescapes = MakeUnescapes();

// What a token that starts with a byte is, for Next.
enum class Lead : uint8_t { Other, OpenArray, CloseArray, OpenObject, CloseObject, Separator, Quote, Literal };
constexpr std::array<Lead, 256> MakeLeads() {
  std::array<Lead, 256> t{};
  t['['] = Lead::OpenArray;
  t[']'] = Lead::CloseArray;
  t['{'] = Lead::OpenObject;
  t['}'] = Lead::CloseObject;
  t[':'] = Lead::Separator;
  t[','] = Lead::Separator;
  t['"'] = Lead::Quote;
  t['t'] = Lead::Literal;
  t['f'] = Lead::Literal;
  t['n'] = Lead::Literal;
  return t;
}
constexpr std::array<Lead, 256> kLeads = MakeLeads();

// Whether the four bytes at p are those at word.
inline bool Spelled4(const char* p, const char* word) {
  uint32_t a;
  uint32_t b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, word, 4);
  return a == b;
}

}  // namespace

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  if (const char e = GoShortEscape(c); e != 0) {
    out += '\\';
    out += e;
  } else if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c <= 0xA0 || c == 0xAD) {
    // Latin-1 controls, no-break space and soft hyphen are not printable.
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    utf8::Append(out, c);
  }
  out += "'";
  return out;
}

Error MakeSyntaxError(std::string msg, std::size_t offset) {
  return Error(std::make_shared<SyntaxError>(std::move(msg), offset));
}

Tokenizer::Tokenizer(std::string_view input, const TokenizerOptions& options)
    : in_(input), options_(options) {}

// Cold: a text with an error has only one.
[[gnu::cold, gnu::noinline]] Error Tokenizer::TokenError(unsigned char c) const {
  std::string_view context;
  switch (state_) {
    case State::ArrayComma:
      context = " after array element";
      break;
    case State::ObjectStart:
    case State::ObjectKey:
      context = " looking for beginning of object key string";
      break;
    case State::ObjectColon:
      context = " after object key";
      break;
    case State::ObjectComma:
      context = " after object key:value pair";
      break;
    default:
      context = " looking for beginning of value";
  }
  std::string msg = "invalid character ";
  msg += QuoteChar(c);
  msg += context;
  return MakeSyntaxError(std::move(msg), pos_);
}

[[gnu::cold, gnu::noinline]] Status Tokenizer::Refuse(unsigned char c) const {
  return Fail(TokenError(c));
}

[[gnu::cold, gnu::noinline]] Error Tokenizer::UnexpectedEnd(std::size_t at) {
  return MakeSyntaxError(std::string(kUnexpectedEnd), at);
}

Status Tokenizer::SkipValue(const Token& first) {
  if (first.kind != TokenKind::BeginArray && first.kind != TokenKind::BeginObject) return {};
  const std::size_t depth = stack_.size() - 1;
  Token t;
  while (stack_.size() > depth) {
    if (Status s = Need(t); !s) return s;
    if (t.kind == TokenKind::Number) SkipIntegerItems();  // passes nothing outside a list
  }
  return {};
}

Status Tokenizer::SkipValueAt(std::size_t& at, std::size_t depth) {
  pos_ = at;
  state_ = State::ObjectValue;
  stack_.assign(depth, State::ObjectValue);  // what the depth limit counts
  Token first;
  if (Status s = Need(first); !s) return s;
  if (Status s = SkipValue(first); !s) return s;
  at = pos_;
  return {};
}

Status Tokenizer::ExpectEnd() {
  const int c = PeekByte();
  if (c < 0) return {};
  return Fail(MakeSyntaxError(
      "invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " after top-level value",
      pos_));
}

int Tokenizer::PeekByte() {
  const std::size_t n = in_.size();
  while (pos_ < n && Space(in_[pos_])) ++pos_;
  return pos_ < n ? static_cast<unsigned char>(in_[pos_]) : -1;
}

bool Tokenizer::SpacedEmptyItem(std::size_t at, std::size_t depth, char& open,
                                std::size_t& next) const {
  if (depth >= options_.max_depth) return false;
  const std::size_t n = in_.size();
  std::size_t i = at;
  while (i < n && Space(in_[i])) ++i;
  if (i >= n || in_[i] != ',') return false;
  ++i;
  while (i < n && Space(in_[i])) ++i;
  if (i >= n || (in_[i] != '{' && in_[i] != '[')) return false;
  const char first = in_[i];
  ++i;
  while (i < n && Space(in_[i])) ++i;
  if (i >= n || in_[i] != (first == '{' ? '}' : ']')) return false;
  open = first;
  next = i + 1;
  return true;
}

Status Tokenizer::Open(State inner) {
  if (stack_.size() >= options_.max_depth) {
    return Fail(MakeSyntaxError("exceeded max depth", pos_));
  }
  stack_.push_back(state_);
  state_ = inner;
  ++pos_;
  return {};
}

// The usual next item of a list of numbers, read at once. Whatever else
// follows the comma goes the general way, which reads it again from the comma.
[[gnu::always_inline]] inline bool Tokenizer::IntegerToken(Token& token) {
  std::size_t from = 0;
  std::size_t to = 0;
  if (!IntegerItem(pos_, from, to)) return false;
  token.kind = TokenKind::Number;
  token.offset = from;
  token.text = in_.substr(from, to - from);
  pos_ = to;
  return true;
}

[[gnu::always_inline]] inline Status Tokenizer::OpenToken(Token& token, State inner,
                                                          TokenKind kind) {
  if (!ValueAllowed()) return Refuse(static_cast<unsigned char>(in_[pos_]));
  if (Status s = Open(inner); !s) return s;
  token.kind = kind;
  return {};
}

// The end of the container open, which is in state empty before its first
// item and after_item after one.
[[gnu::always_inline]] inline Status Tokenizer::CloseToken(Token& token, State empty,
                                                           State after_item, TokenKind kind) {
  if (state_ != empty && state_ != after_item) {
    return Refuse(static_cast<unsigned char>(in_[pos_]));
  }
  state_ = stack_.back();
  stack_.pop_back();
  ++pos_;
  ValueEnd();
  token.kind = kind;
  return {};
}

// A colon or a comma, passed over where it belongs; false elsewhere.
[[gnu::always_inline]] inline bool Tokenizer::Separator(unsigned char c) {
  State next;
  if (c == ':' && state_ == State::ObjectColon) {
    next = State::ObjectValue;
  } else if (c == ',' && state_ == State::ArrayComma) {
    next = State::ArrayValue;
  } else if (c == ',' && state_ == State::ObjectComma) {
    next = State::ObjectKey;
  } else {
    return false;
  }
  ++pos_;
  state_ = next;
  return true;
}

[[gnu::always_inline]] inline Status Tokenizer::StringToken(Token& token) {
  if (state_ == State::ObjectStart || state_ == State::ObjectKey) {
    if (Status s = ReadString(token.text); !s) return s;
    state_ = State::ObjectColon;
    token.kind = TokenKind::Key;
    return {};
  }
  if (!ValueAllowed()) return Refuse('"');
  if (Status s = ReadString(token.text); !s) return s;
  token.kind = TokenKind::String;
  ValueEnd();
  return {};
}

[[gnu::always_inline]] inline Status Tokenizer::LiteralToken(Token& token, unsigned char c) {
  if (!ValueAllowed()) return Refuse(c);
  std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  // The word whole, the usual case, is four bytes compared at once (those
  // after the f of false); ReadLiteral finds where anything else goes wrong.
  const std::size_t skip = word.size() - 4;
  if (in_.size() - pos_ >= word.size() && Spelled4(in_.data() + pos_ + skip, word.data() + skip)) {
    pos_ += word.size();
  } else if (Status s = ReadLiteral(word); !s) {
    return s;
  }
  token.kind = c == 't' ? TokenKind::True : c == 'f' ? TokenKind::False : TokenKind::Null;
  ValueEnd();
  return {};
}

[[gnu::always_inline]] inline Status Tokenizer::NumberToken(Token& token, unsigned char c) {
  if (!ValueAllowed()) return Refuse(c);
  if (c != '-' && !Digit(c)) return Refuse(c);
  if (Status s = ReadNumber(token.text); !s) return s;
  token.kind = TokenKind::Number;
  ValueEnd();
  return {};
}

Status Tokenizer::Next(Token& token) {
  if (state_ == State::ArrayComma && IntegerToken(token)) return {};
  const std::size_t n = in_.size();
  for (;;) {
    while (pos_ < n && Space(in_[pos_])) ++pos_;
    token.offset = pos_;
    token.text = {};
    if (pos_ >= n) {
      token.kind = TokenKind::End;
      return {};
    }
    const auto c = static_cast<unsigned char>(in_[pos_]);
    switch (kLeads[c]) {
      case Lead::OpenArray:
        return OpenToken(token, State::ArrayStart, TokenKind::BeginArray);
      case Lead::CloseArray:
        return CloseToken(token, State::ArrayStart, State::ArrayComma, TokenKind::EndArray);
      case Lead::OpenObject:
        return OpenToken(token, State::ObjectStart, TokenKind::BeginObject);
      case Lead::CloseObject:
        return CloseToken(token, State::ObjectStart, State::ObjectComma, TokenKind::EndObject);
      case Lead::Separator:
        if (!Separator(c)) return Refuse(c);
        continue;
      case Lead::Quote:
        return StringToken(token);
      case Lead::Literal:
        return LiteralToken(token, c);
      case Lead::Other:
        break;
    }
    return NumberToken(token, c);
  }
}

std::size_t Tokenizer::IntegerChunks(std::size_t at, std::size_t& count) const {
#if defined(__SSE2__)
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const std::size_t n = in_.size();
  const __m128i comma16 = _mm_set1_epi8(',');
  const __m128i zero16 = _mm_set1_epi8('0');
  const __m128i nine16 = _mm_set1_epi8('9');
  // Bit k of each mask stands for the byte at + k.
  // A digit must follow the comma: only then is the word worth reading.
  while (n - at >= 16 && s[at] == ',' && Digit(s[at + 1])) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    const auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    const unsigned commas = bits(_mm_cmpeq_epi8(w, comma16));
    const unsigned digits = bits(_mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(w, zero16), w),
                                               _mm_cmpeq_epi8(_mm_min_epu8(w, nine16), w)));
    const unsigned zeros = bits(_mm_cmpeq_epi8(w, zero16));
    // Nothing but digits and commas, no item empty, and no item of more
    // than one digit that starts with 0.
    if ((commas | digits) != 0xFFFF || (commas & (commas >> 1)) != 0 ||
        (zeros & (commas << 1) & (digits >> 1)) != 0) {
      break;
    }
    // The items up to the last comma are whole: each lies between two.
    const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(commas));
    if (last == 0) break;
    count += static_cast<std::size_t>(__builtin_popcount(commas & ((1u << last) - 1)));
    at += last;
  }
#else
  (void)count;
#endif
  return at;
}

std::size_t Tokenizer::CompactEmptyRun(std::size_t& at) const {
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const std::size_t n = in_.size();
  std::size_t count = 0;
#if defined(__SSE2__)
  // Four items of twelve bytes at a time. With bit 0x20 set, "[" reads as
  // "{" and "]" as "}" (and no other byte that may stand there as either);
  // the brackets of an item match when they differ in 0x06 alone, a comma
  // is looked at as it is ("\f" reads as one with that bit set).
  const __m128i pattern =
      _mm_setr_epi8(',', '{', '}', ',', '{', '}', ',', '{', '}', ',', '{', '}', 0, 0, 0, 0);
  const __m128i bit = _mm_set1_epi8(0x20);
  const __m128i comma16 = _mm_set1_epi8(',');
  const __m128i pair16 = _mm_set1_epi8(0x06);
  constexpr unsigned kAll = 0xFFF;
  constexpr unsigned kCommas = 0x249;  // bytes 0, 3, 6, 9
  constexpr unsigned kOpens = 0x492;   // bytes 1, 4, 7, 10
  // A bracket must follow the comma ("[" reads as "{" with 0x20 set):
  // only then is the word worth reading.
  while (n - at >= 16 && s[at] == ',' && (s[at + 1] | 0x20) == '{') {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    const auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    const unsigned same = bits(_mm_cmpeq_epi8(_mm_or_si128(w, bit), pattern));
    const unsigned commas = bits(_mm_cmpeq_epi8(w, comma16));
    const unsigned pairs = bits(_mm_cmpeq_epi8(_mm_xor_si128(w, _mm_srli_si128(w, 1)), pair16));
    if ((same & kAll) != kAll || (commas & kCommas) != kCommas || (pairs & kOpens) != kOpens) {
      break;
    }
    at += 12;
    count += 4;
  }
#endif
  while (n - at >= 3 && s[at] == ',' &&
         ((s[at + 1] == '{' && s[at + 2] == '}') || (s[at + 1] == '[' && s[at + 2] == ']'))) {
    at += 3;
    ++count;
  }
  return count;
}

std::size_t Tokenizer::IntegerRunFrom(std::size_t& at) const {
  std::size_t count = 0;
  std::size_t from = 0;
  std::size_t to = 0;
  for (;; at = to, ++count) {
    at = IntegerChunks(at, count);
    if (!IntegerItem(at, from, to)) return count;
  }
}

std::size_t Tokenizer::SkipIntegerItems() {
  return IntegerRun(pos_);
}

std::size_t Tokenizer::CountIntegerItems() const {
  std::size_t at = pos_;
  return IntegerRun(at);
}

Status Tokenizer::ReadLiteral(std::string_view word) {
  const std::size_t n = in_.size();
  for (std::size_t k = 1; k < word.size(); ++k) {
    std::size_t i = pos_ + k;
    if (i >= n) return Fail(UnexpectedEnd(n));
    auto c = static_cast<unsigned char>(in_[i]);
    if (c != static_cast<unsigned char>(word[k])) {
      std::string msg = "invalid character " + QuoteChar(c) + " in literal " + std::string(word) +
                        " (expecting '" + word[k] + "')";
      return Fail(MakeSyntaxError(std::move(msg), i));
    }
  }
  pos_ += word.size();
  return {};
}

Status Tokenizer::ReadNumber(std::string_view& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const std::size_t n = in_.size();
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const auto bad = [&](std::string_view context) { return Fail(NumberError(i, context)); };
  if (s[i] == '-') {
    ++i;
    if (i >= n || !Digit(s[i])) return bad(" in numeric literal");
  }
  i = s[i] == '0' ? i + 1 : PassDigits(s, i, n);
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !Digit(s[i])) return bad(" after decimal point in numeric literal");
    i = PassDigits(s, i + 1, n);
  }
  if (i < n && (s[i] | 0x20) == 'e') {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !Digit(s[i])) return bad(" in exponent of numeric literal");
    i = PassDigits(s, i + 1, n);
  }
  out = std::string_view(in_.data() + start, i - start);
  pos_ = i;
  return {};
}

// Cold: the number goes wrong at i; context says where in it.
[[gnu::cold, gnu::noinline]] Error Tokenizer::NumberError(std::size_t i,
                                                          std::string_view context) const {
  if (i >= in_.size()) return UnexpectedEnd(in_.size());
  return MakeSyntaxError(
      "invalid character " + QuoteChar(static_cast<unsigned char>(in_[i])) + std::string(context),
      i);
}

Status Tokenizer::ReadString(std::string_view& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const std::size_t n = in_.size();
  const std::size_t start = pos_ + 1;
  bool closed = false;
  const std::size_t i = PassText(s, start, n, closed);
  if (closed) {
    out = std::string_view(in_.data() + start, i - start);
    pos_ = i + 1;
    return {};
  }
  return ReadEscapedString(start, i, out);
}

// The decoded text is written into scratch_, which keeps the size it grew
// to: room for what comes is made only where what is there runs out.
[[gnu::always_inline]] inline char* Tokenizer::Room(char* w, std::size_t k) {
  const auto used = static_cast<std::size_t>(w - scratch_.data());
  if (scratch_.size() - used >= k) return w;
  return GrowScratch(used, k);
}

[[gnu::noinline]] char* Tokenizer::GrowScratch(std::size_t used, std::size_t k) {
  scratch_.resize(std::max(scratch_.size() * 2, used + k + 64));
  return scratch_.data() + used;
}

Status Tokenizer::ReadEscapedString(std::size_t start, std::size_t i, std::string_view& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const std::size_t n = in_.size();
  std::size_t run = start;  // start of the bytes not yet copied to scratch_
  char* w = scratch_.data();  // where the next decoded byte goes
  // Copies the bytes from run to i, with room for sixteen more after them
  // (an escape takes at most four): a run of up to sixteen is copied as
  // sixteen where the input has them, what follows it written over after.
  const auto copy_run = [&] {
    const std::size_t len = i - run;
    w = Room(w, len + 16);
    if (len <= 16 && n - run >= 16) {
      std::memcpy(w, in_.data() + run, 16);
    } else {
      std::memcpy(w, in_.data() + run, len);
    }
    w += len;
  };
  for (;;) {
    bool closed = false;
    i = PassText(s, i, n, closed);
    if (i >= n) return Fail(UnexpectedEnd(n));
    const unsigned char c = s[i];
    if (closed) {
      copy_run();
      out = std::string_view(scratch_.data(), static_cast<std::size_t>(w - scratch_.data()));
      pos_ = i + 1;
      return {};
    }
    if (c == '\\') {
      copy_run();
      if (Status e = ReadEscape(i, w); !e) return e;
      run = i;
      continue;
    }
    if (c < 0x80) {
      return Fail(MakeSyntaxError("invalid character " + QuoteChar(c) + " in string literal", i));
    }
    // A byte that is not valid UTF-8 where it stands.
    if (options_.require_utf8) {
      return Fail(MakeSyntaxError("invalid UTF-8 in string literal", i));
    }
    copy_run();
    std::memcpy(w, utf8::kReplacement, 3);
    w += 3;
    run = ++i;
  }
}

[[gnu::always_inline]] inline Status Tokenizer::ReadEscape(std::size_t& i, char*& w) {
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const std::size_t n = in_.size();
  if (i + 1 >= n) return Fail(UnexpectedEnd(n));
  const unsigned char e = s[i + 1];
  if (const char plain = kUnescapes[e]; plain != 0) {
    *w++ = plain;
    i += 2;
    return {};
  }
  if (e == 'u') return ReadUnicodeEscape(i, w);
  return Fail(
      MakeSyntaxError("invalid character " + QuoteChar(e) + " in string escape code", i + 1));
}

// Cold: the four digits of a \u escape that are not all there, or not all
// hexadecimal; the first that is not says why.
[[gnu::cold, gnu::noinline]] Error Tokenizer::HexError(std::size_t h) const {
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const std::size_t n = in_.size();
  std::size_t at = h;
  while (at < n && kHexValues[s[at]] >= 0) ++at;
  if (at >= n) return UnexpectedEnd(n);
  return MakeSyntaxError(
      "invalid character " + QuoteChar(s[at]) + " in \\u hexadecimal character escape", at);
}

Status Tokenizer::ReadUnicodeEscape(std::size_t& i, char*& w) {
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const std::size_t n = in_.size();
  const int v = ReadHex4(s + i + 2, n - (i + 2));
  if (v < 0) return Fail(HexError(i + 2));
  auto r = static_cast<uint32_t>(v);
  i += 6;
  if (r >= 0xD800 && r < 0xE000) {
    // A pair only when a high surrogate is followed by an escaped low one;
    // anything else reads as U+FFFD and the next escape stands alone.
    uint32_t pair = 0xFFFD;
    if (r < 0xDC00 && i + 1 < n && s[i] == '\\' && s[i + 1] == 'u') {
      const int lo = ReadHex4(s + i + 2, n - (i + 2));
      if (lo >= 0xDC00 && lo < 0xE000) {
        pair = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        i += 6;
      }
    }
    r = pair;
  }
  w += utf8::Encode(r, w);
  return {};
}

}  // namespace quinda::json
