#include "internal/oauthprotocol/strict.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "internal/json/parse.hpp"
#include "internal/json/quote.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::oauthprotocol {
namespace {

json::TokenizerOptions ShapeOptions() {
  json::TokenizerOptions o;
  o.require_utf8 = false;
  o.max_depth = kMaxJSONDepth;
  return o;
}

struct OpenContainer {
  bool array;
  std::unordered_set<std::string> keys;  // objects only: the keys seen so far
};

}  // namespace

const Error& ErrJSONTooLarge() {
  static const Error e = Error::Msg("OAuth protocol JSON exceeds 64 KiB");
  return e;
}

const Error& ErrMalformedJSON() {
  static const Error e = Error::Msg("malformed OAuth protocol JSON");
  return e;
}

Error MalformedJSON(std::string_view detail) {
  return Error::WithText(ErrMalformedJSON().Message() + ": " + std::string(detail),
                         ErrMalformedJSON());
}

// One value, read with an explicit stack instead of recursion so that the
// nesting the byte cap admits cannot exhaust the machine stack. An array or
// object takes members while the next byte is not a closing bracket or brace
// (nor the end); then the next token must close it, whatever went wrong.
Status walkJSONValue(json::Tokenizer& tokens) {
  std::vector<OpenContainer> open;
  json::Token tok;
  bool want_value = true;
  for (;;) {
    if (want_value) {
      if (Status s = tokens.Next(tok); !s) return Fail(s.error());
      switch (tok.kind) {
        case json::TokenKind::End:
          return Fail("EOF");
        case json::TokenKind::BeginArray:
          open.push_back(OpenContainer{true, {}});
          break;
        case json::TokenKind::BeginObject:
          open.push_back(OpenContainer{false, {}});
          break;
        case json::TokenKind::EndArray:
        case json::TokenKind::EndObject:
        case json::TokenKind::Key:
          // The tokenizer never yields these where a value begins.
          return Fail(json::MakeSyntaxError("unexpected token", tok.offset));
        default:
          break;  // a scalar
      }
      want_value = false;
    }
    if (open.empty()) return {};
    OpenContainer& top = open.back();
    int c = tokens.PeekByte();
    if (c != ']' && c != '}' && c >= 0) {
      if (!top.array) {
        if (Status s = tokens.Next(tok); !s) return Fail(s.error());
        if (tok.kind != json::TokenKind::Key) {
          return Fail(json::MakeSyntaxError("unexpected token", tok.offset));
        }
        if (!top.keys.emplace(tok.text).second) {
          return Fail("duplicate object key " + json::Quote(tok.text));
        }
      }
      want_value = true;
      continue;
    }
    Status closed = tokens.Next(tok);
    if (top.array) {
      if (!closed || tok.kind != json::TokenKind::EndArray) return Fail("unterminated array");
    } else {
      if (!closed || tok.kind != json::TokenKind::EndObject) return Fail("unterminated object");
    }
    open.pop_back();
  }
}

Status requireEOF(json::Tokenizer& tokens) {
  json::Token tok;
  if (Status s = tokens.Next(tok); !s) return Fail(MalformedJSON(s.error().Message()));
  if (tok.kind != json::TokenKind::End) return Fail(MalformedJSON("trailing data"));
  return {};
}

Status validateJSONShape(std::string_view data) {
  json::Tokenizer tokens(data, ShapeOptions());
  if (Status s = walkJSONValue(tokens); !s) return Fail(MalformedJSON(s.error().Message()));
  return requireEOF(tokens);
}

namespace detail {

Status StrictPrepare(std::string_view data, json::Value& out) {
  if (data.size() > kMaxJSONBytes) return Fail(ErrJSONTooLarge());
  if (!json::utf8::Valid(data.data(), data.size())) return Fail(MalformedJSON("invalid UTF-8"));
  if (Status s = validateJSONShape(data); !s) return s;
  // The shape is known good: repeated keys are gone, so the tree keeps every
  // member in order and the typed decode lets a later case-folded key win.
  json::ParseOptions o;
  o.duplicates = json::Duplicates::Keep;
  o.max_depth = kMaxJSONDepth;
  auto v = json::Parse(data, o);
  if (!v) return Fail(MalformedJSON(v.error().Message()));
  out = std::move(*v);
  return {};
}

}  // namespace detail
}  // namespace quinda::oauthprotocol
