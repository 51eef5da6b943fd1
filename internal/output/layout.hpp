// Layout rules of the human renderer: the generic view of any result data,
// aligned tables, one-line texts, previews and wrapping. Widths and lengths
// count characters (code points), not bytes or display cells.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::output {

// The generic view: an object in "table" as a key/value table, a list as a
// table of chosen columns, anything else as indented JSON.
Result<std::string> genericHuman(const json::Value& data, bool table);

// A list of records as an aligned table; the flag is false when the list
// cannot be shown as one (an element that is no object, or no scalar key).
std::pair<std::string, bool> renderTable(const json::Value& list);

// Hands each record of a list to visit, in order, until visit refuses one;
// false when it refused one or a record could not be made.
using RecordWalk = std::function<bool(const std::function<bool(const json::Value&)>& visit)>;

// renderTable's table before it is laid out: the lines of its cells, header
// first (a tab between two cells, a line feed after each row; a cell holds
// neither), in blocks of whole lines, the padded width of each column but
// the last, and the bytes of its aligned lines.
struct Table {
  std::vector<std::string> cells;
  std::vector<std::size_t> widths;
  std::size_t aligned = 0;
};

// The table of the records walk hands on, walked twice (for the columns,
// then for the rows), so that a list made one record at a time is never
// held whole; none when renderTable's flag would be false or a walk stopped.
std::optional<Table> tableOf(const RecordWalk& walk);

// Takes a run of aligned lines; false stops the layout.
using LinesWriter = std::function<bool(std::string_view)>;

// Appends the aligned lines of table to out, handing out to put and
// emptying it each time it reaches chunk bytes after a line; what remains
// stays in out. False when put refused a run.
bool layTable(const Table& table, std::string& out, std::size_t chunk, const LinesWriter& put);

// renderTable's table of the records walk hands on, laid out whole; the
// flag is false as tableOf gives none.
std::pair<std::string, bool> renderTableOf(const RecordWalk& walk);

// The text of one table cell.
std::string tableCell(const json::Value* value);

// Lines of cells separated by tabs, aligned: each column as wide as its
// widest cell plus two spaces; the last cell of a line is not padded.
std::string alignColumns(std::string_view text);

// One safe line: sanitised, runs of white space joined into single spaces.
std::string singleLine(std::string_view text);

// singleLine cut to at most limit characters, ending in "…" when cut.
std::string preview(std::string_view text, std::size_t limit);

// Breaks every line longer than width characters, preferring a space in
// the second half of the line; a width of 0 or less counts as 80.
std::string wrapText(std::string_view text, int width);

}  // namespace quinda::output
