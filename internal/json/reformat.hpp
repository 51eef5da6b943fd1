// Writing JSON text as Write writes the value Parse makes of it, without
// making the value: an answer passed on whole costs no tree.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::json {

enum class Reformatted { Written, Declined, Stopped };

// Writes JSON text the way Write writes the value Parse makes of it, without
// making the value, its lines indented as a value at `depth` levels: an answer
// passed on whole costs no tree. The text goes to put in pieces of about
// piece_bytes, each cut just before a line break (a compact text is one
// piece), and only once the whole text has been read and found sound.
// Declines, handing nothing on, what only the parsed value is written the
// same way from: a repeated key under Duplicates::LastWins, and sorted keys.
// Errors are Parse's own, with nothing handed on. Stopped when put refused a
// piece.
Result<Reformatted> ReformatPieces(std::string_view text, const ParseOptions& parse,
                                   const WriteOptions& write, int depth, std::size_t piece_bytes,
                                   const PieceWriter& put);

// The text around each line of JSON lines: before goes before each item,
// after(n) after the nth (counting from 1), its line feed last.
struct LineFrame {
  std::string_view before;
  std::function<std::string_view(std::size_t n)> after;
};

// Writes JSON text as JSON lines, as ReformatPieces writes it but compact
// (the indent of write is not used): each item of a top-level array on a
// line of its own in the frame, as Write writes the item's parsed value, and
// any other value as one such line; an empty array gives none. The pieces
// are cut just after a line or just before a comma between two tokens.
// Declines, errs and stops as ReformatPieces does.
Result<Reformatted> ReformatLines(std::string_view text, const ParseOptions& parse,
                                  const WriteOptions& write, const LineFrame& lines,
                                  std::size_t piece_bytes, const PieceWriter& put);

// Writes JSON texts as ReformatPieces writes the text of the array whose
// items they are, without that text: the items of a paged answer, each as it
// came. Each text is read alone (its size, depth and keys by parse) before
// any is written; declines, errs and stops as ReformatPieces does.
Result<Reformatted> ReformatItemPieces(const std::vector<std::string>& texts,
                                       const ParseOptions& parse, const WriteOptions& write,
                                       int depth, std::size_t piece_bytes, const PieceWriter& put);

// Writes JSON texts as ReformatLines writes the text of the array whose items
// they are: each text's value on a line of its own in the frame (an array
// too), none for no texts. Read, declined and stopped as ReformatItemPieces.
Result<Reformatted> ReformatItemLines(const std::vector<std::string>& texts,
                                      const ParseOptions& parse, const WriteOptions& write,
                                      const LineFrame& lines, std::size_t piece_bytes,
                                      const PieceWriter& put);

namespace detail {

// The first reading of a text before it is written, which the functions
// above make: whether the quick walk (detail::DirectWalk) passes the whole
// text, its size within the options' and its keys looked at as they say;
// and the reading token by
// token where it does not, which gives the error, or declines.
bool CheckQuickly(std::string_view text, const ParseOptions& parse);
Result<Reformatted> CheckByTokens(std::string_view text, const ParseOptions& parse);

}  // namespace detail

}  // namespace quinda::json
