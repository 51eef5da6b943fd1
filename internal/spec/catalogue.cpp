/*
 * Decodes a JSON list of operations into a catalogue and finds one either by its identifier or by
 * the method and path of a request. FromDocument sorts and checks the rows, then records their
 * positions in index_, which Find uses, and in match_order_, which Match walks from the most
 * specific template to the least. Both hold positions in by_id_, so by_id_ must not be reordered
 * once they are filled. The free functions at the end answer from one shared catalogue, built on
 * first use.
 */
#include "internal/spec/catalogue.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "internal/base/ascii.hpp"
#include "internal/base/defect.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/utf8.hpp"
#include "internal/security/urlref.hpp"
#include "internal/spec/document.hpp"

namespace quinda::spec {

namespace {

struct Document {
  std::vector<Operation> items;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("items", &Document::items));
  }
};

// The fields are views into s, so they are valid only as long as its bytes are. Blank input gives
// an empty list.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      std::size_t n = json::utf8::SpaceAt(s, i);
      if (n == 0) break;
      // SpaceAt gives the length in bytes of the white space found, so a multi-byte space is
      // stepped over whole.
      i += n;
    }
    std::size_t start = i;
    while (i < s.size() && json::utf8::SpaceAt(s, i) == 0) ++i;
    // After trailing white space start equals i, and no empty field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The Unicode white space Fields splits at, not the ASCII set of
// ascii::TrimSpace, so a trimmed identifier and its fields agree.
std::string_view TrimSpace(std::string_view s) {
  auto fields = Fields(s);
  if (fields.empty()) return {};
  // Both pointers lie in the same text, so the view between them keeps the inner white space
  // unchanged.
  const char* begin = fields.front().data();
  const char* end = fields.back().data() + fields.back().size();
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// Splits a path at "/" after removing every leading and trailing "/".
std::vector<std::string_view> Segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Match splits templates and request paths alike here, so "/user/" and "/user" give the same
  // segments.
  return ascii::Split(path, '/');
}

std::size_t ParamCount(std::string_view tmpl) {
  return static_cast<std::size_t>(std::count(tmpl.begin(), tmpl.end(), '{'));
}

// Characters (not bytes) outside braces, the braces not counted.
std::size_t LiteralChars(std::string_view tmpl) {
  // For "/user/{id}" this counts 6, the two slashes and "user".
  std::size_t n = 0;
  bool inside = false;
  for (char c : tmpl) {
    if (c == '{') {
      inside = true;
    } else if (c == '}') {
      inside = false;
    } else if (!inside && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte letter counts once.
      ++n;
    }
  }
  return n;
}

struct Chunk {
  bool param;
  std::string_view text;  // the literal text of a non-parameter chunk
};

// Reads a template segment into literal and parameter chunks; false when a
// "{" has no "}".
bool Chunks(std::string_view seg, std::vector<Chunk>& out) {
  // "{a}..{b}" becomes a parameter, the literal ".." and a parameter. On failure out may already
  // hold some chunks, so the caller must drop it.
  std::size_t i = 0;
  while (i < seg.size()) {
    std::size_t open = seg.find('{', i);
    if (open == std::string_view::npos) {
      out.push_back({false, seg.substr(i)});
      return true;
    }
    if (open > i) out.push_back({false, seg.substr(i, open - i)});
    std::size_t close = seg.find('}', open);
    if (close == std::string_view::npos) return false;
    out.push_back({true, {}});
    i = close + 1;
  }
  return true;
}

// Each parameter stands for one or more characters other than "/".
bool FitChunks(const std::vector<Chunk>& chunks, std::size_t p, std::string_view s) {
  // With every chunk placed, nothing of the segment may be left over: a match covers it from end
  // to end.
  if (p == chunks.size()) return s.empty();
  const Chunk& chunk = chunks[p];
  if (!chunk.param) {
    if (s.substr(0, chunk.text.size()) != chunk.text) return false;
    return FitChunks(chunks, p + 1, s.substr(chunk.text.size()));
  }
  // Tries the shortest piece first and backtracks: for "{a}-x" against "b-c-x", "b" and "b-" fail
  // on the literal, then "b-c" fits. An empty s never enters the loop, so a parameter cannot be
  // empty.
  for (std::size_t take = 1; take <= s.size(); ++take) {
    if (s[take - 1] == '/') return false;
    if (FitChunks(chunks, p + 1, s.substr(take))) return true;
  }
  return false;
}

bool SegmentMatches(std::string_view tmpl, std::string_view concrete) {
  if (tmpl.find('{') == std::string_view::npos) return tmpl == concrete;
  std::vector<Chunk> chunks;
  if (!Chunks(tmpl, chunks)) return false;
  return FitChunks(chunks, 0, concrete);
}

// Needs the path as written: once escapes are resolved, "%2F" looks like any other slash.
bool HasEscapedSlash(std::string_view raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] == '%' && raw[i + 1] == '2' && (raw[i + 2] == 'f' || raw[i + 2] == 'F')) return true;
  }
  return false;
}

}  // namespace

std::string NormalizeIdentifier(std::string_view identifier) {
  auto fields = Fields(identifier);
  // " get  /user " becomes "GET /user". Any other number of fields is only trimmed, with its
  // letter case kept.
  if (fields.size() == 2) return ascii::Upper(fields[0]) + " " + std::string(fields[1]);
  return std::string(TrimSpace(identifier));
}

Result<Catalogue> Catalogue::FromDocument(std::string_view text) {
  Document doc;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  if (Status st = json::DecodeText(text, doc, {}, options); !st) {
    return Fail(Error::Wrap("decode operation catalogue", st.error()));
  }
  Catalogue c;
  c.by_id_ = std::move(doc.items);
  // Must come before the loop below, which stores positions in this order.
  std::sort(c.by_id_.begin(), c.by_id_.end(),
            [](const Operation& a, const Operation& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < c.by_id_.size(); ++i) {
    const Operation& op = c.by_id_[i];
    if (op.method.empty() || op.path.empty() || op.path.front() != '/' ||
        op.id != op.method + " " + op.path) {
      return Fail("operation catalogue row has a malformed identifier: " + op.id);
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated identifier
    // is noticed.
    if (!c.index_.emplace(op.id, i).second)
      return Fail("operation catalogue repeats identifier: " + op.id);
    c.match_order_.push_back(i);
  }
  std::sort(c.match_order_.begin(), c.match_order_.end(), [&](std::size_t x, std::size_t y) {
    const Operation& a = c.by_id_[x];
    const Operation& b = c.by_id_[y];
    // The complement turns the order of the literal count round: "/repos/{id}" has 7 literal
    // characters and "/{a}/src" has 5, and ~7 is less than ~5, so the first sorts ahead. The
    // identifier is unique and settles every tie, so the order does not depend on the input.
    auto key = [](const Operation& o) {
      // Fewer parameters first, then more literal text first.
      return std::make_tuple(std::string_view(o.method), ParamCount(o.path), ~LiteralChars(o.path),
                             std::string_view(o.id));
    };
    return key(a) < key(b);
  });
  return c;
}

Result<Operation> Catalogue::Find(std::string_view identifier) const {
  std::string id = NormalizeIdentifier(identifier);
  auto it = index_.find(id);
  if (it == index_.end()) return Fail("operation is not present in the pinned snapshot: " + id);
  return by_id_[it->second];
}

std::optional<Operation> Catalogue::Match(std::string_view method, std::string_view path) const {
  // Only the path of the parsed reference is used below, so a query or fragment does not affect
  // the match.
  auto u = security::ParseURL(path);
  if (!u) return std::nullopt;
  // A request the path guard refuses is never classified: an escaped slash
  // would split differently at the server, and a dot segment could fill a
  // parameter here yet name another route after normalisation.
  if (HasEscapedSlash(u->raw_path)) return std::nullopt;
  // A view into u, which must stay alive while p and the segments cut from it are in use.
  std::string_view p = u->path;
  if (p == "/2.0") {
    p = "/";
  } else if (p.substr(0, 4) == "/2.0") {
    p.remove_prefix(4);
  }
  auto concrete = Segments(p);
  // The escapes are already resolved here, so "%2e%2e" is caught as "..".
  for (std::string_view seg : concrete) {
    if (seg == "." || seg == "..") return std::nullopt;
  }
  std::string want = ascii::Upper(method);
  for (std::size_t i : match_order_) {
    const Operation& op = by_id_[i];
    if (op.method != want) continue;
    auto tmpl = Segments(op.path);
    // Equal counts also keep the index k below valid for both lists.
    if (tmpl.size() != concrete.size()) continue;
    bool all = true;
    for (std::size_t k = 0; k < tmpl.size() && all; ++k) all = SegmentMatches(tmpl[k], concrete[k]);
    // The first fit is the most specific one because of match_order_: "/a/b" is tried before
    // "/a/{x}".
    if (all) return op;
  }
  return std::nullopt;
}

const Catalogue& Embedded() {
  // The static is initialised once even when threads race to the first call. The catalogue is
  // never deleted, so references to it stay valid while the process shuts down.
  static const Catalogue* catalogue = [] {
    auto c = Catalogue::FromDocument(OperationsDocument());
    if (!c) {
      Defect("embedded operation catalogue is unusable: " + c.error().Message());
    }
    return new Catalogue(std::move(*c));
  }();
  return *catalogue;
}

const std::vector<Operation>& All() {
  return Embedded().All();
}
Result<Operation> Find(std::string_view identifier) {
  return Embedded().Find(identifier);
}
std::optional<Operation> Match(std::string_view method, std::string_view path) {
  return Embedded().Match(method, path);
}

}  // namespace quinda::spec
