// A small strict XML tokenizer, enough to read an installer package's
// PackageInfo document: elements, attributes, text, CDATA, comments,
// processing instructions and directives, with the predefined and numeric
// entities. Anything it does not understand is a token error; a caller that
// decides a security question refuses on any error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quinda::macpackage {

struct XmlAttr {
  std::string prefix;  // before ':' ("xmlns" for namespace declarations)
  std::string local;
  std::string value;
};

struct XmlToken {
  enum class Kind { StartElement, EndElement, CharData, Comment, ProcInst, Directive };
  Kind kind = Kind::CharData;
  std::string prefix;  // element names only
  std::string local;
  // Set when the element is in a namespace: a prefix or a non-empty default
  // namespace in scope.
  bool namespaced = false;
  std::vector<XmlAttr> attrs;
  std::string text;  // character data (entities resolved), or the inside of the other kinds
};

class XmlTokenizer {
 public:
  explicit XmlTokenizer(std::string_view doc) : doc_(doc) {}

  // The next token; nullopt at the end or on an error (see Failed()). A
  // self-closing element yields a start and an end token. The end of the
  // document with elements still open is an error.
  std::optional<XmlToken> Next();
  bool Failed() const { return failed_; }

 private:
  std::optional<XmlToken> fail();
  bool readName(std::string& prefix, std::string& local);
  bool readEntity(std::string& out);
  bool readText(char stop, std::string& out, bool attribute);
  void skipSpace();
  // One token of each kind, read from its opening '<' (or from its first
  // character, for character data).
  std::optional<XmlToken> readCharData();
  std::optional<XmlToken> readProcInst(bool first);
  std::optional<XmlToken> readComment();
  std::optional<XmlToken> readCData();
  std::optional<XmlToken> readDirective();
  std::optional<XmlToken> readEndElement();
  std::optional<XmlToken> readStartElement();
  // The attributes of a start element up to its '>' or '/'; an xmlns
  // attribute sets default_ns.
  bool readAttributes(XmlToken& t, std::string& default_ns);

  std::string_view doc_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::optional<XmlToken> pending_end_;
  // Open elements with the default namespace in force inside each.
  std::vector<std::pair<std::string, std::string>> open_;  // qualified name, default namespace
  bool seen_decl_ = false;
  bool any_token_ = false;
};

}  // namespace quinda::macpackage
