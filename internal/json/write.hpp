// Writing a Value as JSON text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace quinda::json {

// Rewrites strings, member names and the text of numbers as they are
// written, so a value is changed on its way out without a copy of it (the
// program masks secrets so). A number rewritten is written as a string of
// its new text, so the output stays valid JSON.
class StringFilter {
 public:
  virtual ~StringFilter() = default;
  // The text to write in place of s, or nothing to write s as it is.
  virtual std::optional<std::string> Rewrite(std::string_view s) const = 0;
  // The length below which no string is rewritten: the writer does not ask
  // about shorter ones.
  virtual std::size_t ShortestRewritten() const { return 0; }
};

struct WriteOptions {
  int indent = 0;                        // 0: compact; n: n spaces per level, one member per line
  bool escape_html = false;              // write <, > and & as \u003c, \u003e, \u0026
  bool sort_keys = false;                // object members by key bytes instead of their order
  const StringFilter* filter = nullptr;  // applied to every string, member name and number
  bool final_newline = false;            // a line feed after the value
};

// U+2028 and U+2029 are always escaped; invalid UTF-8 in strings is written as
// U+FFFD. No trailing newline is added unless asked for.
std::string Write(const Value& v, const WriteOptions& options = {});
// The same text, appended to out.
void Append(std::string& out, const Value& v, const WriteOptions& options = {});
void AppendString(std::string& out, std::string_view s, bool escape_html = false);

// How a string's written length is counted: its bytes as Write writes them
// between the quotes (with the HTML escapes or not), and, with twice, also
// what that written text takes when it is written as a string once more, as
// a text that repeats a written value holds it.
struct EscapeCount {
  bool escape_html = false;
  bool twice = false;
};
// The count of s, from its bytes alone: nothing is written.
std::size_t EscapedSize(std::string_view s, const EscapeCount& how = {});
// The length of the longest start of s, cut between characters (an invalid
// byte is a character of its own, as Write writes it), whose count is at
// most budget.
std::size_t EscapedPrefix(std::string_view s, std::size_t budget, const EscapeCount& how = {});

// Receives a written text piece by piece, in order; false stops the writing.
using PieceWriter = std::function<bool(std::string_view piece)>;

// The same text as Write, handed to put in pieces of at least piece_bytes
// (the last one may be shorter), so a large value is never held whole. An
// indented text is cut only just before one of its line feeds, which come
// between tokens only; a compact one is never cut. Gives false when put did.
bool WritePieces(const Value& v, const WriteOptions& options, std::size_t piece_bytes,
                 const PieceWriter& put);

}  // namespace quinda::json
