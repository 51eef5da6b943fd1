// The JSON writer's cursor over a text, laid out as Write lays out a value:
// Write walks a value with it, and text that is passed on whole is written
// with its building blocks token by token.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/hex.hpp"
#include "internal/json/escape.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/value.hpp"
#include "internal/json/write.hpp"

namespace quinda::json::detail {

// 0: copy as is; 1: needs a look (escape, HTML, non-ASCII).
constexpr std::array<uint8_t, 256> MakeClass(bool html) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (html) {
    t['<'] = 1;
    t['>'] = 1;
    t['&'] = 1;
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kPlainClass = MakeClass(false);
inline constexpr std::array<uint8_t, 256> kHtmlClass = MakeClass(true);

// A line feed (after a comma or not) and the spaces of an indent, copied in
// fixed-size blocks.
inline constexpr std::size_t kIndentBlock = 16;
inline constexpr std::array<char, kIndentBlock> kLineStart = [] {
  std::array<char, kIndentBlock> a{};
  a.fill(' ');
  a[0] = '\n';
  return a;
}();
inline constexpr std::array<char, kIndentBlock> kCommaLineStart = [] {
  std::array<char, kIndentBlock> a{};
  a.fill(' ');
  a[0] = ',';
  a[1] = '\n';
  return a;
}();
inline constexpr std::array<char, kIndentBlock> kSpaces = [] {
  std::array<char, kIndentBlock> a{};
  a.fill(' ');
  return a;
}();

// The top bits of the bytes of w that are a quote, a backslash, a control,
// above 0x7F or, with html, one of < > &, read little-endian: the lowest bit
// set is the first such byte, exactly; the bits above it may be false
// positives (a borrow), which only cost a look at each byte.
template <bool html>
inline uint64_t SpecialBits(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto has = [w](unsigned char c) {
    const uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x;
  };
  uint64_t special = has('"') | has('\\') | (w - kOnes * 0x20) | w;
  if constexpr (html) special |= has('<') | has('>') | has('&');
  return special & kHigh;
}
// True when one of the eight bytes of w is one SpecialBits finds.
template <bool html>
inline bool SpecialWord(uint64_t w) {
  return SpecialBits<html>(w) != 0;
}
// The offset of the first byte that SpecialBits finds in the word at p, or
// 8 when there is none.
template <bool html>
inline std::size_t FirstSpecial(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t bits = SpecialBits<html>(w);
  return bits == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(bits)) / 8;
}

// The 1 to 7 bytes at p in one word, some of them twice and the rest filled
// with plain bytes, so SpecialWord finds it special whenever one of them is.
inline uint64_t TailWord(const unsigned char* p, std::size_t n) {
  if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (uint64_t{b} << 32);
  }
  constexpr uint64_t kPlainFill = 0x6161616161000000ULL;  // "a" bytes above the three below
  return kPlainFill | p[0] | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16);
}

// Writes into a buffer through a cursor: every write first makes room for
// itself (Need), then copies without checks. The buffer is a string whose
// size is its usable room while writing; Finish cuts it to what was written.
// The cursor goes from call to call as an argument and a result, so that it
// stays in a register: a member would be stored and read back around every
// byte written, as any char store may alias it.
class Writer {
 public:
  Writer(std::string& buf, const WriteOptions& o)
      : buf_(buf),
        o_(o),
        indent_(o.indent > 0 ? static_cast<std::size_t>(o.indent) : 0),
        filter_from_(o.filter != nullptr ? o.filter->ShortestRewritten() : SIZE_MAX),
        end_(buf.data() + buf.size()) {}

  // The cursor to start at: the end of what the buffer held.
  char* Start() const { return end_; }

  // Hands the text to put in pieces of at least piece bytes, cut before a
  // line feed of the indented form, with commas before a comma of the
  // compact one, and where Cut is called.
  void Pieces(std::size_t piece, const PieceWriter* put, bool commas = false) {
    piece_ = piece;
    put_ = put;
    cut_commas_ = commas;
    SetFlushAt();
  }

  char* Write(char* p, const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case Kind::Null:
      case Kind::Bool:
      case Kind::Number:
        return Scalar(p, v);
      case Kind::String:
        return Filtered(p, v.Str());
      case Kind::Array: {
        const auto& items = v.Items();
        if (items.empty()) return Copy(Need(p, 2), "[]", 2);
        p = Char(p, '[');
        bool first = true;
        for (const Value& item : items) {
          p = Newline(p, depth + 1, !first);
          first = false;
          p = IsScalar(item) ? Scalar(p, item) : Write(p, item, depth + 1);
        }
        return Char(Newline(p, depth, false), ']');
      }
      case Kind::Object: {
        const auto& members = v.Members();
        if (members.empty()) return Copy(Need(p, 2), "{}", 2);
        p = Char(p, '{');
        if (o_.sort_keys) {
          std::vector<std::size_t> order(members.size());
          std::iota(order.begin(), order.end(), 0);
          std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return members[a].first < members[b].first;
          });
          for (std::size_t i = 0; i < order.size(); ++i) {
            p = Member(p, members[order[i]], i, depth);
          }
        } else {
          for (std::size_t i = 0; i < members.size(); ++i) p = Member(p, members[i], i, depth);
        }
        return Char(Newline(p, depth, false), '}');
      }
    }
    return p;
  }

  // A string quoted and escaped as it is, past the filter.
  char* Quoted(char* p, std::string_view s) {
    return o_.escape_html ? Escaped<true>(p, s) : Escaped<false>(p, s);
  }

  char* Char(char* p, char c) {
    p = Need(p, 1);
    *p++ = c;
    return p;
  }

  // Cuts the buffer to what was written; in pieces, hands on the rest.
  bool Finish(char* p) {
    if (put_ != nullptr) {
      Flush(p);
      buf_.clear();
      return ok_;
    }
    buf_.resize(Written(p));
    return true;
  }

  // The building blocks, for writing text token by token.

  // Room for n more bytes at the cursor.
  char* Need(char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) < n) return Grow(p, n);
    return p;
  }
  // Short copies (most numbers, names and values) as two overlapping
  // fixed-size moves: a call to memcpy would cost more than the bytes.
  static char* Copy(char* p, const char* s, std::size_t n) {
    if (n >= 16) {
      std::memcpy(p, s, n);
    } else if (n >= 8) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(p, &a, 8);
      std::memcpy(p + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a;
      uint32_t b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(p, &a, 4);
      std::memcpy(p + n - 4, &b, 4);
    } else if (n > 0) {
      p[0] = s[0];
      p[n / 2] = s[n / 2];
      p[n - 1] = s[n - 1];
    }
    return p + n;
  }
  // A string through the filter, quoted and escaped.
  char* Filtered(char* p, std::string_view s) {
    if (s.size() >= filter_from_) {
      if (std::optional<std::string> rewritten = o_.filter->Rewrite(s)) {
        return Quoted(p, *rewritten);
      }
    }
    return Quoted(p, s);
  }
  // Hands on what was written when a piece is full.
  char* Cut(char* p) { return reinterpret_cast<std::uintptr_t>(p) >= flush_at_ ? Flush(p) : p; }
  // A number's text through the filter: one it rewrites is written as a
  // string of the new text, which keeps the JSON valid where the new text is
  // no number.
  char* Number(char* p, std::string_view text) {
    if (text.size() >= filter_from_) {
      if (std::optional<std::string> rewritten = o_.filter->Rewrite(text)) {
        return Quoted(p, *rewritten);
      }
    }
    return Copy(Need(p, text.size()), text.data(), text.size());
  }
  // The length from which a string or a number goes through the filter.
  std::size_t FilterFrom() const { return filter_from_; }
  // What the filter makes of a string or a number's text, if it rewrites it.
  std::optional<std::string> Rewritten(std::string_view s) const {
    if (s.size() < filter_from_) return std::nullopt;
    return o_.filter->Rewrite(s);
  }
  // Whether Newline would cut before a comma once more bytes were written
  // at the cursor.
  bool CutDue(const char* p, std::size_t more) const {
    return cut_commas_ && reinterpret_cast<std::uintptr_t>(p) + more >= flush_at_;
  }
  // Items of a list in the compact form, each after its comma, copied as
  // they stand in a text where they are written so already: cut before
  // their commas where Newline would cut.
  char* CompactItems(char* p, std::string_view items) {
    while (!items.empty()) {
      std::size_t take = items.size();
      if (cut_commas_ && flush_at_ != UINTPTR_MAX) {
        if (reinterpret_cast<std::uintptr_t>(p) >= flush_at_) p = Flush(p);
        // the first comma past the room left, the one at 0 just cut before
        const std::size_t room =
            std::max<std::size_t>(flush_at_ - reinterpret_cast<std::uintptr_t>(p), 1);
        if (room < take) {
          const auto* comma =
              static_cast<const char*>(std::memchr(items.data() + room, ',', take - room));
          if (comma != nullptr) take = static_cast<std::size_t>(comma - items.data());
        }
      }
      p = Copy(Need(p, take), items.data(), take);
      items.remove_prefix(take);
    }
    return p;
  }
  // The comma before an item when asked, then in the indented form a line
  // feed and the item's indent.
  char* Newline(char* p, std::size_t depth, bool comma) {
    if (indent_ == 0) {
      if (!comma) return p;
      return Char(cut_commas_ ? Cut(p) : p, ',');
    }
    if (reinterpret_cast<std::uintptr_t>(p) >= flush_at_) {
      if (comma) p = Char(p, ',');
      p = Flush(p);
      comma = false;
    }
    std::size_t n = (comma ? 2 : 1) + depth * indent_;
    p = Need(p, n + kIndentBlock);  // each block is copied whole
    std::memcpy(p, comma ? kCommaLineStart.data() : kLineStart.data(), kIndentBlock);
    if (n <= kIndentBlock) return p + n;
    p += kIndentBlock;
    for (n -= kIndentBlock; n > 0;) {
      std::memcpy(p, kSpaces.data(), kIndentBlock);
      const std::size_t step = std::min(n, kIndentBlock);
      p += step;
      n -= step;
    }
    return p;
  }

 private:
  std::size_t Written(const char* p) const { return static_cast<std::size_t>(p - buf_.data()); }

  char* Grow(char* p, std::size_t n) {
    const std::size_t used = Written(p);
    const std::size_t want =
        std::max({used + n, 2 * buf_.size(), buf_.capacity(), std::size_t{256}});
    // Only the bytes before the cursor are ever read: the new room is
    // written before it is read, so it need not be cleared first.
    buf_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
    end_ = buf_.data() + buf_.size();
    SetFlushAt();
    return buf_.data() + used;
  }

  // Where a piece is full, as an address: one comparison per line feed.
  void SetFlushAt() {
    const auto base = reinterpret_cast<std::uintptr_t>(buf_.data());
    flush_at_ = put_ == nullptr || piece_ > UINTPTR_MAX - base ? UINTPTR_MAX : base + piece_;
  }

  char* Flush(char* p) {
    const std::size_t n = Written(p);
    if (n != 0 && ok_) ok_ = (*put_)(std::string_view(buf_.data(), n));
    return buf_.data();  // after a failed piece the rest is written nowhere
  }

  static bool IsScalar(const Value& v) {
    const Kind k = v.kind();
    return k == Kind::Null || k == Kind::Bool || k == Kind::Number;
  }

  // A null, a boolean or a number.
  char* Scalar(char* p, const Value& v) {
    switch (v.kind()) {
      case Kind::Null:
        return Copy(Need(p, 4), "null", 4);
      case Kind::Bool:
        return v.AsBool() ? Copy(Need(p, 4), "true", 4) : Copy(Need(p, 5), "false", 5);
      default:
        return Number(p, v.NumberText());
    }
  }

  char* Member(char* p, const Value::Member& m, std::size_t i, std::size_t depth) {
    p = Newline(p, depth + 1, i != 0);
    p = Filtered(p, m.first);
    p = indent_ > 0 ? Copy(Need(p, 2), ": ", 2) : Char(p, ':');
    return IsScalar(m.second) ? Scalar(p, m.second) : Write(p, m.second, depth + 1);
  }

  static char* U4(char* p, unsigned v) {
    p[0] = '\\';
    p[1] = 'u';
    p[2] = hex::kLower[(v >> 12) & 15];
    p[3] = hex::kLower[(v >> 8) & 15];
    p[4] = hex::kLower[(v >> 4) & 15];
    p[5] = hex::kLower[v & 15];
    return p + 6;
  }

  static char* Two(char* p, char a, char b) {
    p[0] = a;
    p[1] = b;
    return p + 2;
  }

  // The quoted, escaped string. Room is kept for the rest of s as it is and
  // the closing quote, so runs of plain bytes are copied without checks;
  // each escape (at most six bytes for one) makes room for itself.
  template <bool html>
  char* Escaped(char* out, std::string_view s) {
    const auto& cls = html ? kHtmlClass : kPlainClass;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out = Need(out, n + 2);
    *out++ = '"';
    std::size_t run = 0;
    std::size_t i = 0;
    for (;;) {
      while (n - i >= 8) {
        const std::size_t plain = FirstSpecial<html>(p + i);
        i += plain;
        if (plain < 8) break;
      }
      if (n - i < 8 && i < n && !SpecialWord<html>(TailWord(p + i, n - i))) i = n;
      while (i < n && !cls[p[i]]) ++i;
      if (i >= n) break;
      const unsigned char c = p[i];
      if (c >= 0x80) {
        const std::size_t len = utf8::SequenceLength(p + i, n - i);
        const bool separator =
            len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
        if (len != 0 && !separator) {
          i += len;  // part of the run
          continue;
        }
        out = Need(Copy(out, s.data() + run, i - run), 6 + (n - i) + 1);
        if (len == 0) {
          out = U4(out, 0xFFFD);
          ++i;
        } else {
          out = U4(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
          i += 3;
        }
        run = i;
        continue;
      }
      out = Need(Copy(out, s.data() + run, i - run), 6 + (n - i) + 1);
      const char letter = ShortEscape(c);
      // other controls, and <, >, & when asked, take \u00XX
      out = letter != 0 ? Two(out, '\\', letter) : U4(out, c);
      run = ++i;
    }
    out = Copy(out, s.data() + run, n - run);
    *out++ = '"';
    return out;
  }

  std::string& buf_;
  const WriteOptions& o_;
  const std::size_t indent_;
  const std::size_t filter_from_;  // the length from which strings go through the filter
  char* end_;
  std::size_t piece_ = 0;
  const PieceWriter* put_ = nullptr;
  std::uintptr_t flush_at_ = UINTPTR_MAX;
  bool cut_commas_ = false;
  bool ok_ = true;
};

}  // namespace quinda::json::detail
