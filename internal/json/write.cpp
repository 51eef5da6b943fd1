#include "internal/json/write.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "internal/json/utf8.hpp"

namespace quinda::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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
constexpr std::array<uint8_t, 256> kPlainClass = MakeClass(false);
constexpr std::array<uint8_t, 256> kHtmlClass = MakeClass(true);

void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  out += kHexDigits[(v >> 12) & 15];
  out += kHexDigits[(v >> 8) & 15];
  out += kHexDigits[(v >> 4) & 15];
  out += kHexDigits[v & 15];
}

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& o) : out_(out), o_(o) {}

  void Write(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::Null:
        out_ += "null";
        return;
      case Kind::Bool:
        out_ += v.AsBool() ? "true" : "false";
        return;
      case Kind::Number:
        out_ += v.NumberText();
        return;
      case Kind::String:
        Text(v.Str());
        return;
      case Kind::Array: {
        const auto& items = v.Items();
        if (items.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) out_ += ',';
          Newline(depth + 1);
          Write(items[i], depth + 1);
        }
        Newline(depth);
        out_ += ']';
        return;
      }
      case Kind::Object: {
        const auto& members = v.Members();
        if (members.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        if (o_.sort_keys) {
          std::vector<std::size_t> order(members.size());
          std::iota(order.begin(), order.end(), 0);
          std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return members[a].first < members[b].first;
          });
          for (std::size_t i = 0; i < order.size(); ++i) Member(members[order[i]], i, depth);
        } else {
          for (std::size_t i = 0; i < members.size(); ++i) Member(members[i], i, depth);
        }
        Newline(depth);
        out_ += '}';
        return;
      }
    }
  }

 private:
  void Text(std::string_view s) {
    if (o_.filter != nullptr) {
      if (std::optional<std::string> rewritten = o_.filter->Rewrite(s)) {
        AppendString(out_, *rewritten, o_.escape_html);
        return;
      }
    }
    AppendString(out_, s, o_.escape_html);
  }

  void Member(const Value::Member& m, std::size_t i, int depth) {
    if (i) out_ += ',';
    Newline(depth + 1);
    Text(m.first);
    out_ += ':';
    if (o_.indent > 0) out_ += ' ';
    Write(m.second, depth + 1);
  }

  void Newline(int depth) {
    if (o_.indent <= 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(o_.indent), ' ');
  }

  std::string& out_;
  const WriteOptions& o_;
};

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
  const auto& cls = escape_html ? kHtmlClass : kPlainClass;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    if (!cls[p[i]]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    const unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = utf8::SequenceLength(p + i, n - i);
      if (len == 0) {
        out += "\\ufffd";
        run = ++i;
        continue;
      }
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        AppendU4(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      run = i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendU4(out, c);  // other controls, and <, >, & when asked
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

std::string Write(const Value& v, const WriteOptions& options) {
  std::string out;
  if (v.IsArray() || v.IsObject()) {
    std::size_t indent = options.indent > 0 ? static_cast<std::size_t>(options.indent) : 0;
    std::size_t n = EstimateSize(v, indent, 0);
    out.reserve(n + n / 32);
  }
  Writer(out, options).Write(v, 0);
  return out;
}

}  // namespace quinda::json
