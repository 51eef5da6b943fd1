#include "internal/json/write.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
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

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const WriteOptions options{.escape_html = escape_html};
  Writer w(out, options);
  w.Finish(w.String(w.Start(), s));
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

bool WritePieces(const Value& v, const WriteOptions& options, std::size_t piece_bytes,
                 const PieceWriter& put) {
  std::string buf;
  Writer w(buf, options);
  w.Pieces(piece_bytes, &put);
  char* p = w.Write(w.Start(), v, 0);
  return w.Finish(options.final_newline ? w.Char(p, '\n') : p);
}

}  // namespace quinda::json
