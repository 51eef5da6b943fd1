#include "internal/config/decode.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/clierr/error.hpp"
#include "internal/config/path.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/quote.hpp"
#include "internal/json/tokenizer.hpp"
#include "internal/json/utf8.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::config {
namespace {

// Nesting deeper than any document needs is refused with a parse error; the
// limit only keeps hostile input from costing unbounded memory.
constexpr std::size_t kMaxDepth = 1000;

Error ParseConfigError(const Error& cause) {
  return Error::Wrap("parse config", cause);
}

// Walks one value with an explicit stack, one key set per open object, so the
// walk's memory follows the input and never the machine stack.
Status walkConfigJSONValue(json::Tokenizer& tz) {
  struct Open {
    bool object;
    std::unordered_set<std::string> keys;
  };
  std::vector<Open> stack;
  json::Token tok;
  auto closeCurrent = [&]() -> Status {
    bool object = stack.back().object;
    Status s = tz.Next(tok);
    json::TokenKind want = object ? json::TokenKind::EndObject : json::TokenKind::EndArray;
    if (!s || tok.kind != want) {
      return Fail(object ? "unterminated object" : "unterminated array");
    }
    stack.pop_back();
    return {};
  };
  // Reads one value's first token; containers are pushed and walked below.
  auto readValue = [&]() -> Status {
    if (auto s = tz.Next(tok); !s) return s;
    switch (tok.kind) {
      case json::TokenKind::End:
        return Fail("EOF");
      case json::TokenKind::BeginArray:
        stack.push_back(Open{false, {}});
        return {};
      case json::TokenKind::BeginObject:
        stack.push_back(Open{true, {}});
        return {};
      case json::TokenKind::Key:
        return Fail("object key is not a string");  // the tokenizer never yields one here
      default:
        return {};
    }
  };
  if (auto s = readValue(); !s) return s;
  while (!stack.empty()) {
    int c = tz.PeekByte();
    if (c < 0 || c == ']' || c == '}') {
      if (auto s = closeCurrent(); !s) return s;
      continue;
    }
    if (stack.back().object) {
      if (auto s = tz.Next(tok); !s) return s;
      if (tok.kind != json::TokenKind::Key) return Fail("object key is not a string");
      std::string key(tok.text);
      if (!stack.back().keys.insert(key).second) {
        return Fail(fmt::format("duplicate object key {}", json::Quote(key)));
      }
    }
    if (auto s = readValue(); !s) return s;
  }
  return {};
}

template <class T>
Status decodeRecord(const json::Value& v, T& out) {
  if (auto s = json::Decode(v, out); !s) return Fail(ParseConfigError(s.error()));
  return {};
}

Status checkBytes(std::string_view bytes) {
  if (bytes.size() > kMaxConfigBytes) return Fail("config exceeds 1 MiB");
  if (!json::utf8::Valid(bytes.data(), bytes.size())) {
    return Fail("config contains malformed UTF-8");
  }
  return {};
}

}  // namespace

Status rejectDuplicateConfigKeys(std::string_view bytes) {
  json::Tokenizer tz(bytes, json::TokenizerOptions{true, kMaxDepth});
  if (auto s = walkConfigJSONValue(tz); !s) return s;
  json::Token tok;
  if (auto s = tz.Next(tok); !s) return s;
  if (tok.kind != json::TokenKind::End) return Fail("trailing JSON content");
  return {};
}

Result<json::Value> strictConfigParse(std::string_view bytes) {
  if (auto s = checkBytes(bytes); !s) return Fail(s.error());
  if (auto s = rejectDuplicateConfigKeys(bytes); !s) return Fail(ParseConfigError(s.error()));
  json::ParseOptions opts;
  opts.max_depth = kMaxDepth;
  auto v = json::Parse(bytes, opts);
  if (!v) return Fail(ParseConfigError(v.error()));
  return v;
}

Result<Versioned> DecodeVersioned(std::string_view bytes) {
  auto parsed = strictConfigParse(bytes);
  if (!parsed) return Fail(parsed.error());
  const json::Value& v = *parsed;
  // The first pass reads the document as a map of raw members: an object, or
  // null for an empty map; anything else is the reader's type refusal.
  if (!v.IsNull() && !v.IsObject()) {
    return Fail(ParseConfigError(json::TypeMismatch(v, "map[string]json.RawMessage")));
  }
  const json::Value* schema = v.IsObject() ? v.Find("schema_version") : nullptr;
  if (schema == nullptr) return Fail("config schema_version is required");
  if (!schema->IsString() || schema->Str().empty()) {
    return Fail("config schema_version must be a nonempty string");
  }
  const std::string_view id = schema->Str();
  Versioned out;
  if (id == kSchemaV1) {
    Config cfg;
    if (auto s = decodeRecord(v, cfg); !s) return Fail(Error::Wrap("parse v1 config", s.error()));
    if (auto s = validate(cfg); !s) return Fail(s.error());
    out.v1 = std::move(cfg);
    return out;
  }
  if (id == kSchemaV2) {
    ConfigV2 cfg;
    if (auto s = decodeRecord(v, cfg); !s) return Fail(Error::Wrap("parse v2 config", s.error()));
    if (auto s = ValidateV2(cfg); !s) return Fail(s.error());
    out.v2 = std::move(cfg);
    return out;
  }
  return Fail(fmt::format("unsupported config schema version {}", json::Quote(id)));
}

Result<std::string> readConfigFile(const std::string& path) {
  // O_NONBLOCK: a named pipe in its place must not hold the open (and every
  // lock the caller holds) until a writer comes; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(sys::ErrnoError("open", path, errno));
  sys::UniqueFd owned(fd);
  auto info = sys::Fstat(fd, path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return Fail(Error::Msg("read " + path + ": not a regular file"));
  std::string out;
  char buf[65536];
  while (out.size() <= kMaxConfigBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sys::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Anything past the cap is refused by the decoder either way.
  if (out.size() > kMaxConfigBytes + 1) out.resize(kMaxConfigBytes + 1);
  return out;
}

namespace {

// What is wrong with the file at path, in words that follow its name, and
// whether moving it aside mends it (a file that cannot be read may be whole).
std::pair<std::string, bool> whatIsWrong(const std::string& path, const Error& cause, bool empty) {
  if (empty) return {"is empty", true};
  if (const auto* node = cause.As<sys::SysErrorNode>(); node != nullptr) {
    return {fmt::format("cannot be read: {}", sys::ErrnoText(node->Errno())), false};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return {"is a folder, not a file", true};
    if (S_ISFIFO(st.st_mode)) return {"is a named pipe, not a file", true};
    return {"is not a regular file", true};
  }
  return {fmt::format("is not a valid configuration document ({})", cause.Message()), true};
}

Error damaged(const std::string& path, Error cause, bool empty) {
  auto [wrong, aside] = whatIsWrong(path, cause, empty);
  std::string message = fmt::format("Could not load configuration: {} {}.", path, wrong);
  if (aside) {
    message += fmt::format(
        " Move it aside (for example to {}.damaged); quinda login then starts "
        "afresh.",
        path);
  } else {
    message += " Check that you may read it, then run the command again.";
  }
  return clierr::ToError(clierr::Wrap("config_invalid", std::move(message), 2, std::move(cause)));
}

}  // namespace

Result<Versioned> ReadDocumentAt(const std::string& path) {
  auto bytes = readConfigFile(path);
  if (!bytes) {
    if (sys::IsNotExist(bytes.error())) return Fail(bytes.error());
    return Fail(damaged(path, bytes.error(), false));
  }
  auto doc = DecodeVersioned(*bytes);
  if (!doc) return Fail(damaged(path, doc.error(), bytes->empty()));
  return doc;
}

const clierr::Error* ConfigInvalidRecord(const Error& err) {
  const clierr::Error* rec = clierr::Find(err);
  return rec != nullptr && rec->Code == "config_invalid" ? rec : nullptr;
}

Error LoadFailed(const Error& cause) {
  if (ConfigInvalidRecord(cause) != nullptr) return cause;
  return clierr::ToError(clierr::Wrap("config_invalid", "could not load configuration", 2, cause));
}

Result<Versioned> loadVersionedAt(const std::string& path) {
  auto doc = ReadDocumentAt(path);
  if (!doc && sys::IsNotExist(doc.error())) return Versioned{Default(), std::nullopt};
  return doc;
}

Result<Versioned> LoadVersioned() {
  auto path = Path();
  if (!path) return Fail(path.error());
  return loadVersionedAt(*path);
}

LegacyLoad Load() {
  auto doc = LoadVersioned();
  if (!doc) return LegacyLoad{Default(), doc.error()};
  if (doc->v1) return LegacyLoad{std::move(*doc->v1), Error()};
  return LegacyLoad{
      Default(), Error::Msg(fmt::format("config is {}; this legacy loader refuses to downgrade it",
                                        kSchemaV2))};
}

}  // namespace quinda::config
