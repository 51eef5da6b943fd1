/*
 * Splits an XML document held as a string view into tokens, one for each call to Next(), and turns
 * down input outside the small grammar it accepts. Next() looks at the text at pos_ and hands over
 * to the reader for that construct, which moves pos_ past what it consumed. Start and end elements
 * share open_, the stack that checks nesting and carries the default namespace inward. An error
 * sets a flag that stays set, so after a nullopt the caller must ask Failed() to tell an error
 * from the end.
 */
#include "internal/macpackage/xml_tokens.hpp"

#include <algorithm>
#include <cstdint>

#include "internal/base/ascii.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::macpackage {
namespace {

bool nameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool nameChar(char c) {
  return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The encoding named in an XML declaration's text, if any.
std::optional<std::string> declaredEncoding(std::string_view inside) {
  // readProcInst tells three results apart: nullopt when the word is absent, which it accepts; an
  // empty string when no quoted value follows, which then fails its comparison with utf-8;
  // otherwise the value between the quotes.
  std::size_t at = inside.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 8;
  while (i < inside.size() && space(inside[i])) ++i;
  if (i >= inside.size() || inside[i] != '=') return std::string();
  ++i;
  while (i < inside.size() && space(inside[i])) ++i;
  if (i >= inside.size() || (inside[i] != '"' && inside[i] != '\'')) return std::string();
  char q = inside[i++];
  std::size_t end = inside.find(q, i);
  if (end == std::string_view::npos) return std::string();
  return std::string(inside.substr(i, end - i));
}

}  // namespace

std::optional<XmlToken> XmlTokenizer::fail() {
  failed_ = true;
  return std::nullopt;
}

void XmlTokenizer::skipSpace() {
  while (pos_ < doc_.size() && space(doc_[pos_])) ++pos_;
}

// Stops at the first character that fits neither part: `a:b` gives prefix a and local b, plain `a`
// an empty prefix, while `a:` and `:a` return false. On false pos_ may already have moved, so
// callers fail the document rather than try something else.
bool XmlTokenizer::readName(std::string& prefix, std::string& local) {
  prefix.clear();
  local.clear();
  if (pos_ >= doc_.size() || !nameStart(doc_[pos_])) return false;
  std::size_t start = pos_;
  while (pos_ < doc_.size() && nameChar(doc_[pos_])) ++pos_;
  std::string first(doc_.substr(start, pos_ - start));
  if (pos_ < doc_.size() && doc_[pos_] == ':') {
    ++pos_;
    if (pos_ >= doc_.size() || !nameStart(doc_[pos_])) return false;
    std::size_t s2 = pos_;
    while (pos_ < doc_.size() && nameChar(doc_[pos_])) ++pos_;
    prefix = std::move(first);
    local = std::string(doc_.substr(s2, pos_ - s2));
    return true;
  }
  local = std::move(first);
  return true;
}

bool XmlTokenizer::readEntity(std::string& out) {
  // At '&'.
  std::size_t semi = doc_.find(';', pos_);
  // At most 11 characters may stand between '&' and ';', so a stray '&' does not pair with a
  // distant semicolon.
  if (semi == std::string_view::npos || semi - pos_ > 12) return false;
  std::string_view name = doc_.substr(pos_ + 1, semi - pos_ - 1);
  pos_ = semi + 1;
  if (name == "lt") return out.push_back('<'), true;
  if (name == "gt") return out.push_back('>'), true;
  if (name == "amp") return out.push_back('&'), true;
  if (name == "apos") return out.push_back('\''), true;
  if (name == "quot") return out.push_back('"'), true;
  if (name.size() < 2 || name[0] != '#') return false;
  uint32_t cp = 0;
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // For `&#x41;` cp becomes 4, then 4 * 16 + 1 = 65, which is 'A'.
    cp = cp * (hex ? 16 : 10) + d;
    // Checked after each digit, so cp is at most 0x10ffff before the next multiplication and 32
    // bits cannot overflow, however many digits there are.
    if (cp > 0x10ffff) return false;
  }
  if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  json::utf8::Append(out, cp);
  return true;
}

// Leaves pos_ on the stop character. Resolved entities are not compared with stop, so `&lt;` in
// character data adds a '<' without ending the token. Running out of input also returns true: that
// is a normal end for character data, but readAttributes must check for it.
bool XmlTokenizer::readText(char stop, std::string& out, bool attribute) {
  while (pos_ < doc_.size() && doc_[pos_] != stop) {
    char c = doc_[pos_];
    if (c == '&') {
      if (!readEntity(out)) return false;
      continue;
    }
    if (attribute && c == '<') return false;
    out.push_back(c);
    ++pos_;
  }
  return true;
}

std::optional<XmlToken> XmlTokenizer::Next() {
  if (failed_) return std::nullopt;
  // Comes before the end check because after a final `<a/>` pos_ is already past the last
  // character while the end token is still owed.
  if (pending_end_) {
    XmlToken t = std::move(*pending_end_);
    pending_end_.reset();
    return t;
  }
  if (pos_ >= doc_.size()) {
    if (!open_.empty()) return fail();
    return std::nullopt;
  }
  // Settled before any reader runs, so even one space ahead of the declaration makes it not first,
  // and readProcInst refuses it.
  const bool first = !any_token_;
  any_token_ = true;
  if (doc_[pos_] != '<') return readCharData();
  std::string_view rest = doc_.substr(pos_);
  if (rest.starts_with("<?")) return readProcInst(first);
  // The two longer forms must be tried before plain `<!`, which would otherwise take comments and
  // CDATA as directives.
  if (rest.starts_with("<!--")) return readComment();
  if (rest.starts_with("<![CDATA[")) return readCData();
  if (rest.starts_with("<!")) return readDirective();
  if (rest.starts_with("</")) return readEndElement();
  return readStartElement();
}

std::optional<XmlToken> XmlTokenizer::readCharData() {
  XmlToken t;
  t.kind = XmlToken::Kind::CharData;
  if (!readText('<', t.text, false)) return fail();
  if (t.text.find("]]>") != std::string::npos) return fail();
  return t;
}

std::optional<XmlToken> XmlTokenizer::readProcInst(bool first) {
  XmlToken t;
  std::size_t end = doc_.find("?>", pos_ + 2);
  if (end == std::string_view::npos) return fail();
  t.kind = XmlToken::Kind::ProcInst;
  std::size_t start = pos_ + 2;
  pos_ = start;
  std::string prefix, local;
  if (!readName(prefix, local)) return fail();
  t.local = prefix.empty() ? local : prefix + ":" + local;
  // '?' is not a name character, so pos_ cannot have passed end and the subtraction does not wrap.
  t.text = std::string(doc_.substr(pos_, end - pos_));
  pos_ = end + 2;
  // Compared without case so that `<?XML` is refused below instead of passing as an ordinary
  // instruction.
  if (ascii::EqualFold(t.local, "xml")) {
    // The declaration comes first, once, and only UTF-8 is read.
    if (!first || seen_decl_ || t.local != "xml") return fail();
    seen_decl_ = true;
    auto enc = declaredEncoding(t.text);
    if (enc && !ascii::EqualFold(*enc, "utf-8")) return fail();
  }
  return t;
}

std::optional<XmlToken> XmlTokenizer::readComment() {
  XmlToken t;
  std::size_t end = doc_.find("-->", pos_ + 4);
  if (end == std::string_view::npos) return fail();
  t.kind = XmlToken::Kind::Comment;
  t.text = std::string(doc_.substr(pos_ + 4, end - pos_ - 4));
  // XML forbids `--` inside a comment, and a last '-' would make the ending `--->`.
  if (t.text.find("--") != std::string::npos || (!t.text.empty() && t.text.back() == '-')) {
    return fail();
  }
  pos_ = end + 3;
  return t;
}

std::optional<XmlToken> XmlTokenizer::readCData() {
  XmlToken t;
  if (open_.empty()) return fail();
  std::size_t end = doc_.find("]]>", pos_ + 9);
  if (end == std::string_view::npos) return fail();
  t.kind = XmlToken::Kind::CharData;
  t.text = std::string(doc_.substr(pos_ + 9, end - pos_ - 9));
  pos_ = end + 3;
  return t;
}

// A directive such as DOCTYPE: balanced angle brackets, quotes skipped.
std::optional<XmlToken> XmlTokenizer::readDirective() {
  XmlToken t;
  t.kind = XmlToken::Kind::Directive;
  // Depth starts at 1 for the opening `<!`, and i stops one past the '>' that brings it to 0. For
  // `<!A [<!B>]>` the depth goes 1, 2, 1, 0.
  std::size_t i = pos_ + 2;
  int depth = 1;
  char quote = 0;
  for (; i < doc_.size() && depth > 0; ++i) {
    char c = doc_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    }
  }
  if (depth != 0) return fail();
  t.text = std::string(doc_.substr(pos_ + 2, i - 1 - pos_ - 2));
  pos_ = i;
  return t;
}

std::optional<XmlToken> XmlTokenizer::readEndElement() {
  XmlToken t;
  pos_ += 2;
  if (!readName(t.prefix, t.local)) return fail();
  skipSpace();
  if (pos_ >= doc_.size() || doc_[pos_] != '>') return fail();
  ++pos_;
  std::string qname = t.prefix.empty() ? t.local : t.prefix + ":" + t.local;
  if (open_.empty() || open_.back().first != qname) return fail();
  // Read before the pop, because the top entry holds the default namespace in force for this
  // element, its own xmlns included. The end token thus agrees with its start token.
  t.namespaced = !t.prefix.empty() || !open_.back().second.empty();
  open_.pop_back();
  t.kind = XmlToken::Kind::EndElement;
  return t;
}

std::optional<XmlToken> XmlTokenizer::readStartElement() {
  XmlToken t;
  ++pos_;
  t.kind = XmlToken::Kind::StartElement;
  if (!readName(t.prefix, t.local)) return fail();
  // Starts as the parent's value; an xmlns attribute replaces it, and an empty one clears it for
  // this element and its content.
  std::string default_ns = open_.empty() ? std::string() : open_.back().second;
  if (!readAttributes(t, default_ns)) return fail();
  // A true result from readAttributes means pos_ is in range, on '>' or '/'.
  bool self_closing = doc_[pos_] == '/';
  if (self_closing) {
    ++pos_;
    if (pos_ >= doc_.size() || doc_[pos_] != '>') return fail();
  }
  ++pos_;
  t.namespaced = !t.prefix.empty() || !default_ns.empty();
  std::string qname = t.prefix.empty() ? t.local : t.prefix + ":" + t.local;
  if (self_closing) {
    XmlToken end;
    end.kind = XmlToken::Kind::EndElement;
    end.prefix = t.prefix;
    end.local = t.local;
    end.namespaced = t.namespaced;
    // The element is not pushed onto open_, since no end tag will come to pop it.
    pending_end_ = std::move(end);
  } else {
    open_.emplace_back(qname, default_ns);
  }
  return t;
}

bool XmlTokenizer::readAttributes(XmlToken& t, std::string& default_ns) {
  while (true) {
    std::size_t before = pos_;
    skipSpace();
    if (pos_ >= doc_.size()) return false;
    char c = doc_[pos_];
    if (c == '>' || c == '/') return true;
    if (pos_ == before) return false;  // attributes are separated by white space
    XmlAttr a;
    if (!readName(a.prefix, a.local)) return false;
    skipSpace();
    if (pos_ >= doc_.size() || doc_[pos_] != '=') return false;
    ++pos_;
    skipSpace();
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) return false;
    char q = doc_[pos_++];
    if (!readText(q, a.value, true)) return false;
    if (pos_ >= doc_.size()) return false;
    ++pos_;
    for (const auto& other : t.attrs) {
      if (other.prefix == a.prefix && other.local == a.local) return false;
    }
    if (a.prefix.empty() && a.local == "xmlns") default_ns = a.value;
    t.attrs.push_back(std::move(a));
  }
}

}  // namespace quinda::macpackage
