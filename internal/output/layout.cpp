#include "internal/output/layout.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/json/write.hpp"
#include "internal/output/text.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::output {
namespace {

constexpr std::array<std::string_view, 10> kPreferredColumns = {
    "id",    "uuid", "build_number", "state",      "status",
    "title", "name", "display_name", "created_on", "updated_on"};
constexpr std::size_t kMaxColumns = 8;
constexpr std::size_t kCellBlock = std::size_t{64} * 1024;  // the room of a block of table rows

bool isScalar(const json::Value& v) {
  return v.IsString() || v.IsNumber() || v.IsBool() || v.IsNull();
}

// A text made safe for a cell of its own: sanitised before the layout, so
// the widths are those of what is shown and a carriage return cannot start
// a line that would pass for another row.
std::string cellText(std::string_view s) {
  std::string out = security::SanitizeTerminal(s);
  for (char& c : out) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string alignColumns(std::string_view text) {
  std::vector<std::vector<std::string_view>> rows;
  std::vector<std::string_view> lines = ascii::Split(text, '\n');
  // A final line feed ends the last line rather than starting an empty one.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view line : lines) rows.push_back(ascii::Split(line, '\t'));

  // widths[r][c]: the padded width of cell c of row r (its column block's).
  std::vector<std::vector<std::size_t>> widths(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) widths[r].assign(rows[r].size(), 0);
  std::size_t maxColumns = 0;
  for (const auto& row : rows) maxColumns = std::max(maxColumns, row.size());
  for (std::size_t c = 0; c + 1 < maxColumns; ++c) {
    std::size_t r = 0;
    while (r < rows.size()) {
      if (rows[r].size() <= c + 1) {  // no cell of this column on the line
        ++r;
        continue;
      }
      std::size_t end = r;
      std::size_t widest = 0;
      while (end < rows.size() && rows[end].size() > c + 1) {
        widest = std::max(widest, characterCount(rows[end][c]));
        ++end;
      }
      for (std::size_t k = r; k < end; ++k) widths[k][c] = widest + 2;
      r = end;
    }
  }

  // The room of the whole table at once: growing it would hold it twice.
  std::size_t size = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      size += rows[r][c].size();
      if (c + 1 < rows[r].size()) size += widths[r][c] - characterCount(rows[r][c]);
    }
    ++size;
  }
  std::string out;
  out.reserve(size);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      out.append(rows[r][c]);
      if (c + 1 < rows[r].size()) {
        out.append(widths[r][c] - characterCount(rows[r][c]), ' ');
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::string tableCell(const json::Value* value) {
  if (value == nullptr || value->IsNull()) return "";
  if (value->IsString()) return cellText(value->Str());
  json::WriteOptions opts;
  opts.escape_html = true;
  opts.sort_keys = true;
  return cellText(json::Write(*value, opts));
}

namespace {

// The columns of a table of records: the keys with a scalar value in any
// record, the preferred ones first, then the rest in byte order, at most
// kMaxColumns; none when a record is not an object.
std::optional<std::vector<std::string>> tableColumns(const RecordWalk& walk) {
  std::set<std::string> candidates;
  const bool records = walk([&](const json::Value& rec) {
    if (!rec.IsObject()) return false;
    for (const auto& [key, v] : rec.Members()) {
      if (isScalar(v)) candidates.insert(key);
    }
    return true;
  });
  if (!records || candidates.empty()) return std::nullopt;
  std::vector<std::string> columns;
  for (std::string_view key : kPreferredColumns) {
    if (auto it = candidates.find(std::string(key)); it != candidates.end()) {
      columns.push_back(*it);
      candidates.erase(it);
    }
  }
  columns.insert(columns.end(), candidates.begin(), candidates.end());  // byte order
  if (columns.size() > kMaxColumns) columns.resize(kMaxColumns);
  return columns;
}

// Gathers a table's rows of cells. Every row has a cell in each column, so a
// column is as wide as its widest cell in any row; what the cells count in
// each column gives the size of the aligned lines before they are laid out.
class tableRows {
 public:
  explicit tableRows(std::size_t columns) : widest_(columns, 0), counted_(columns, 0) {}

  void add(std::size_t c, std::string_view cell) {
    if (c > 0) row_.push_back('\t');
    row_ += cell;
    const std::size_t n = characterCount(cell);
    widest_[c] = std::max(widest_[c], n);
    counted_[c] += n;
    bytes_ += cell.size();
  }

  // Rows gather in blocks of their own room, so that the cells are never
  // copied into a larger one as they grow.
  void endRow() {
    row_.push_back('\n');
    ++rows_;
    if (table_.cells.empty() || table_.cells.back().size() + row_.size() > kCellBlock) {
      table_.cells.emplace_back().reserve(std::max(kCellBlock, row_.size()));
    }
    table_.cells.back() += row_;
    row_.clear();
  }

  Table finish() && {
    table_.aligned = bytes_ + rows_;
    for (std::size_t c = 0; c + 1 < widest_.size(); ++c) {
      table_.widths.push_back(widest_[c] + 2);
      table_.aligned += rows_ * table_.widths[c] - counted_[c];
    }
    return std::move(table_);
  }

 private:
  Table table_;
  std::vector<std::size_t> widest_;
  std::vector<std::size_t> counted_;
  std::size_t rows_ = 0;
  std::size_t bytes_ = 0;
  std::string row_;
};

}  // namespace

std::optional<Table> tableOf(const RecordWalk& walk) {
  const auto columns = tableColumns(walk);
  if (!columns) return std::nullopt;
  tableRows rows(columns->size());
  for (std::size_t c = 0; c < columns->size(); ++c) rows.add(c, cellText(upperCase((*columns)[c])));
  rows.endRow();
  const bool made = walk([&](const json::Value& rec) {
    for (std::size_t c = 0; c < columns->size(); ++c) {
      rows.add(c, tableCell(rec.Find((*columns)[c])));
    }
    rows.endRow();
    return true;
  });
  if (!made) return std::nullopt;
  return std::move(rows).finish();
}

namespace {

// Appends the aligned lines of a block of cells to out, as layTable does.
bool layLines(std::string_view rest, const std::vector<std::size_t>& widths, std::string& out,
              std::size_t chunk, const LinesWriter& put) {
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    for (std::size_t c = 0;; ++c) {
      const std::size_t tab = line.find('\t');
      const std::string_view cell = line.substr(0, tab);
      out.append(cell);
      if (tab == std::string_view::npos) break;
      out.append(widths[c] - characterCount(cell), ' ');
      line.remove_prefix(tab + 1);
    }
    out.push_back('\n');
    if (out.size() >= chunk) {
      if (!put(out)) return false;
      out.clear();
    }
  }
  return true;
}

}  // namespace

bool layTable(const Table& table, std::string& out, std::size_t chunk, const LinesWriter& put) {
  for (const std::string& block : table.cells) {
    if (!layLines(block, table.widths, out, chunk, put)) return false;
  }
  return true;
}

std::pair<std::string, bool> renderTableOf(const RecordWalk& walk) {
  std::optional<Table> table = tableOf(walk);
  if (!table) return {"", false};
  // The room of the whole table at once: growing it would hold it twice.
  std::string out;
  out.reserve(table->aligned);
  layTable(*table, out, SIZE_MAX, [](std::string_view) { return true; });
  return {std::move(out), true};
}

std::pair<std::string, bool> renderTable(const json::Value& list) {
  if (!list.IsArray()) return {"", false};
  return renderTableOf([&list](const std::function<bool(const json::Value&)>& visit) {
    for (const json::Value& rec : list.Items()) {
      if (!visit(rec)) return false;
    }
    return true;
  });
}

Result<std::string> genericHuman(const json::Value& data, bool table) {
  if (data.IsObject() && table) {
    std::vector<const json::Value::Member*> members;
    for (const auto& m : data.Members()) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string text;
    for (const auto* m : members) {
      text += cellText(upperCase(m->first)) + "\t" + tableCell(&m->second) + "\n";
    }
    return alignColumns(text);
  }
  if (data.IsArray() && (!data.Items().empty() || table)) {
    auto [text, ok] = renderTable(data);
    if (ok) return text;
  }
  json::WriteOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  opts.sort_keys = true;
  return json::Write(data, opts) + "\n";
}

std::string singleLine(std::string_view text) {
  const std::string clean = security::SanitizeTerminal(text);
  std::string out;
  out.reserve(clean.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t len = 1;
    uint32_t c = decodeAt(clean, i, len);
    if (isWhiteSpace(c)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(clean, i, len);
    }
    i += len;
  }
  return out;
}

std::string preview(std::string_view text, std::size_t limit) {
  std::string line = singleLine(text);
  std::vector<std::size_t> offsets = characterOffsets(line);
  const std::size_t count = offsets.size() - 1;
  if (count <= limit) return line;
  if (limit == 0) return "";
  line.resize(offsets[limit - 1]);
  line += "\xE2\x80\xA6";  // …
  return line;
}

std::string wrapText(std::string_view text, int width) {
  const std::size_t w = width <= 0 ? 80 : static_cast<std::size_t>(width);
  std::string out;
  out.reserve(text.size() + text.size() / w + 1);
  std::vector<std::string_view> lines = ascii::Split(text, '\n');
  for (std::size_t li = 0; li < lines.size(); ++li) {
    if (li > 0) out.push_back('\n');
    const std::string_view line = lines[li];
    const std::vector<std::size_t> at = characterOffsets(line);
    std::size_t start = 0;  // character index where the rest of the line begins
    const std::size_t count = at.size() - 1;
    while (count - start > w) {
      // Look for a space at positions w, w-1, ..., w/2+1 of the rest
      // (position w is the first character beyond the limit).
      std::size_t brk = w;
      for (std::size_t p = w; p >= w / 2 + 1; --p) {
        if (line[at[start + p]] == ' ') {
          brk = p;
          break;
        }
      }
      out.append(line.substr(at[start], at[start + brk] - at[start]));
      out.push_back('\n');
      start += brk;
      if (start < count && line[at[start]] == ' ') ++start;
    }
    out.append(line.substr(at[start]));
  }
  return out;
}

}  // namespace quinda::output
