#include "internal/json/write.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "internal/json/text_writer.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::json {
namespace {

using detail::Writer;

// The written size when nothing needs escaping: reserving it up front saves
// the copies and fresh-page faults of repeated growth on large documents.
std::size_t EstimateSize(const Value& v, std::size_t indent, std::size_t depth) {
  switch (v.kind()) {
    case Kind::Null:
      return 4;
    case Kind::Bool:
      return 5;
    case Kind::Number:
      return v.NumberText().size();
    case Kind::String:
      return v.Str().size() + 2;
    case Kind::Array: {
      std::size_t n = 2;
      for (const Value& item : v.Items()) {
        n += 1 + EstimateSize(item, indent, depth + 1) + (indent ? 1 + indent * (depth + 1) : 0);
      }
      return n + (indent ? 1 + indent * depth : 0);
    }
    case Kind::Object: {
      std::size_t n = 2;
      for (const auto& m : v.Members()) {
        n += m.first.size() + 4 + EstimateSize(m.second, indent, depth + 1) +
             (indent ? 2 + indent * (depth + 1) : 0);
      }
      return n + (indent ? 1 + indent * depth : 0);
    }
  }
  return 0;
}

// What one character at p (of the n bytes left) takes written: once, and
// once more written again; len is its length in bytes.
struct escapedChar {
  std::size_t len, once, twice;
};
escapedChar EscapedChar(const unsigned char* p, std::size_t n, bool html) {
  const unsigned char c = p[0];
  // A six-byte escape, \uXXXX, written again doubles its backslash.
  constexpr escapedChar kU4{1, 6, 7};
  if (c >= 0x80) {
    const std::size_t len = utf8::SequenceLength(p, n);
    if (len == 0) return kU4;  // written as U+FFFD
    if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      return {3, 6, 7};
    }
    return {len, len, len};
  }
  switch (c) {
    case '"':
    case '\\':
      return {1, 2, 4};  // \" and \\ again escape both of their bytes
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return {1, 2, 3};
    case '<':
    case '>':
    case '&':
      return html ? kU4 : escapedChar{1, 1, 1};
    default:
      return c < 0x20 ? kU4 : escapedChar{1, 1, 1};
  }
}

// Walks s a character at a time, runs of plain bytes eight at a time, and
// stops before the first character that would bring the count above budget.
template <bool html>
std::pair<std::size_t, std::size_t> Counted(std::string_view s, std::size_t budget, bool twice) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const std::size_t plain = twice ? 2 : 1;  // what a plain byte counts
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    while (n - i >= 8 && budget - count >= 8 * plain) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (detail::SpecialWord<html>(w)) break;
      i += 8;
      count += 8 * plain;
    }
    if (i >= n) break;
    const escapedChar e = EscapedChar(p + i, n - i, html);
    const std::size_t cost = e.once + (twice ? e.twice : 0);
    if (cost > budget - count) break;
    count += cost;
    i += e.len;
  }
  return {i, count};
}

std::pair<std::size_t, std::size_t> Counted(std::string_view s, std::size_t budget,
                                            const EscapeCount& how) {
  return how.escape_html ? Counted<true>(s, budget, how.twice)
                         : Counted<false>(s, budget, how.twice);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const WriteOptions options{.escape_html = escape_html};
  Writer w(out, options);
  w.Finish(w.Quoted(w.Start(), s));
}

void Append(std::string& out, const Value& v, const WriteOptions& options) {
  if (v.IsArray() || v.IsObject()) {
    std::size_t indent = options.indent > 0 ? static_cast<std::size_t>(options.indent) : 0;
    std::size_t n = EstimateSize(v, indent, 0);
    out.reserve(out.size() + n + n / 32 + 1);
  }
  Writer w(out, options);
  char* p = w.Write(w.Start(), v, 0);
  w.Finish(options.final_newline ? w.Char(p, '\n') : p);
}

std::string Write(const Value& v, const WriteOptions& options) {
  std::string out;
  Append(out, v, options);
  return out;
}

std::size_t EscapedSize(std::string_view s, const EscapeCount& how) {
  return Counted(s, SIZE_MAX, how).second;
}

std::size_t EscapedPrefix(std::string_view s, std::size_t budget, const EscapeCount& how) {
  return Counted(s, budget, how).first;
}

bool WritePieces(const Value& v, const WriteOptions& options, std::size_t piece_bytes,
                 const PieceWriter& put) {
  std::string buf;
  Writer w(buf, options);
  w.Pieces(piece_bytes, &put);
  char* p = w.Write(w.Start(), v, 0);
  return w.Finish(options.final_newline ? w.Char(p, '\n') : p);
}

}  // namespace quinda::json
