/*
 * Rewrites JSON text into one canonical byte form, so that key order, layout and escape spelling
 * no longer matter. Canonicalize bounds the size, runs the strict shape check, builds a tree and
 * hands it to appendCanonical, which walks it depth first and appends to a single output string.
 * Object members are sorted with utf16Less, while strings and numbers have their own writers. The
 * first failure stops the walk, and the half-written output is dropped.
 */
#include "internal/oauthprotocol/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "internal/base/hex.hpp"
#include "internal/json/escape.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/quote.hpp"
#include "internal/json/utf8.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::oauthprotocol {
namespace {

// 2^53 itself fits a double, but 2^53 + 1 rounds to the same value; up to this bound each integer
// stays distinct.
constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Walks text as code points; bytes that are not valid UTF-8 count as U+FFFD.
class CodePoints {
 public:
  // Keeps only a pointer and a length, so the text must outlive the walker.
  explicit CodePoints(std::string_view s)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()) {}
  bool Done() const { return i_ >= n_; }
  // Reads without a bounds check: call it only while Done() is false. A malformed byte advances by
  // exactly one, so the walk always moves forward and picks up again at the next byte.
  uint32_t Next() {
    unsigned char c = p_[i_];
    if (c < 0x80) {
      ++i_;
      return c;
    }
    std::size_t len = json::utf8::SequenceLength(p_ + i_, n_ - i_);
    if (len == 0) {
      ++i_;
      return 0xFFFD;
    }
    uint32_t r = json::utf8::Decode(p_ + i_, len);
    i_ += len;
    return r;
  }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// Appends the UTF-16 code units of r.
void Units(uint32_t r, uint16_t out[2], int& n) {
  if (r < 0x10000) {
    out[0] = static_cast<uint16_t>(r);
    n = 1;
  } else {
    // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give D83D and
    // lower ten bits 0x200 give DE00.
    r -= 0x10000;
    out[0] = static_cast<uint16_t>(0xD800 + (r >> 10));
    out[1] = static_cast<uint16_t>(0xDC00 + (r & 0x3FF));
    n = 2;
  }
}

Status AppendNumber(std::string& out, std::string_view text) {
  // Judged by spelling, not value: 2.0 and 1e3 are refused although both are whole numbers.
  if (text.find_first_of(".eE") != std::string_view::npos) {
    return Fail("JCS protocol subset forbids floating-point number " + json::Quote(text));
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value too big for int64_t sets ec, and leftover characters leave ptr short of the end; both
  // are reported as out of range.
  if (ec != std::errc() || ptr != text.data() + text.size() || v > kMaxSafeInteger ||
      v < -kMaxSafeInteger) {
    return Fail("JCS protocol integer " + json::Quote(text) + " is outside the safe range");
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // -0 reads as 0 and is written so
  out.append(buf, r.ptr);
  return {};
}

}  // namespace

// Compares unit by unit, refilling a side's buffer when its index reaches its count; the zero
// starting values force the first load. Byte order would not do: U+1F600 starts with unit D83D and
// so sorts before U+E000, while its UTF-8 bytes sort after.
bool utf16Less(std::string_view a, std::string_view b) {
  CodePoints x(a), y(b);
  uint16_t ux[2], uy[2];
  int nx = 0, ny = 0, ix = 0, iy = 0;
  for (;;) {
    if (ix == nx) {
      if (x.Done()) break;
      Units(x.Next(), ux, nx);
      ix = 0;
    }
    if (iy == ny) {
      if (y.Done()) break;
      Units(y.Next(), uy, ny);
      iy = 0;
    }
    if (ux[ix] != uy[iy]) return ux[ix] < uy[iy];
    ++ix;
    ++iy;
  }
  // The loop ends when either side runs out. Only a proper prefix is less: "a" against "aa" gives
  // true, while equal texts give false.
  bool a_done = ix == nx && x.Done();
  bool b_done = iy == ny && y.Done();
  return a_done && !b_done;
}

std::string marshalJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = json::utf8::SequenceLength(p + i, n - i);
      if (len == 0) {
        out += json::utf8::kReplacement;  // the tree never holds such bytes
        ++i;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    if (const char letter = json::ShortEscape(c); letter != 0) {
      out += '\\';
      out += letter;
    } else if (c < 0x20) {
      out += "\\u00";
      hex::AppendByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

// Recursion is bounded: every tree here passed the shape check's depth limit.
Status appendCanonical(std::string& out, const json::Value& node) {
  switch (node.kind()) {
    case json::Kind::Null:
      out += "null";
      return {};
    case json::Kind::Bool:
      out += node.AsBool() ? "true" : "false";
      return {};
    case json::Kind::Number:
      return AppendNumber(out, node.NumberText());
    case json::Kind::String:
      out += marshalJSONString(node.Str());
      return {};
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& item : node.Items()) {
        if (!first) out += ',';
        first = false;
        if (Status s = appendCanonical(out, item); !s) return s;
      }
      out += ']';
      return {};
    }
    case json::Kind::Object: {
      // Sorts pointers, which leaves the const tree untouched and copies no members.
      std::vector<const json::Value::Member*> members;
      members.reserve(node.Members().size());
      for (const auto& m : node.Members()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return utf16Less(a->first, b->first); });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        out += marshalJSONString(m->first);
        out += ':';
        if (Status s = appendCanonical(out, m->second); !s) return s;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

Result<std::string> Canonicalize(std::string_view data) {
  if (data.size() > kMaxJSONBytes) return Fail(ErrJSONTooLarge());
  // Must precede the parse: it refuses duplicate keys and excessive depth, which is why the parser
  // below may keep duplicates and the recursion stays bounded.
  if (Status s = validateJSONShape(data); !s) return Fail(s.error());
  json::ParseOptions o;
  o.require_utf8 = false;
  o.duplicates = json::Duplicates::Keep;
  o.max_depth = kMaxJSONDepth;
  auto tree = json::Parse(data, o);
  if (!tree) return Fail(tree.error());
  std::string out;
  if (Status s = appendCanonical(out, *tree); !s) return Fail(s.error());
  return out;
}

}  // namespace quinda::oauthprotocol
