// The two-character escapes of JSON strings, for every writer of one: the
// writer's cursor (text_writer.hpp) and the canonical form of signed records;
// and those of Go's quoting, for the texts of errors (quote.hpp, QuoteChar).
#pragma once

namespace quinda::json {

// The letter after the backslash of the short escape of an ASCII byte ('n'
// for a line feed, '"' for a quote), or 0 for a byte JSON has none for: the
// other controls take \u00XX, every other byte stands as it is.
inline constexpr char ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// The letter after the backslash of the short escape Go's quoting gives a
// control or the backslash ('n' for a line feed, 'v' for a vertical tab), or
// 0 for any other byte: the quotes each quoting escapes as it needs.
inline constexpr char GoShortEscape(unsigned char c) {
  if (c == '\a') return 'a';
  if (c == '\v') return 'v';
  return c == '"' ? 0 : ShortEscape(c);
}

}  // namespace quinda::json
