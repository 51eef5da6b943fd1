#include "internal/app/api/body.hpp"

#include "internal/app/api/yaml.hpp"
#include "internal/base/ascii.hpp"
#include "internal/base/hex.hpp"
#include "internal/base/secure.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/security/guards.hpp"

namespace quinda::app {
namespace {

constexpr const char* kMultipartNameRule =
    "multipart field names may contain letters, numbers, dot, dash, underscore, and brackets";

// A body file that cannot be opened or read is the user's input fault, not
// the program's: the field error names the file and the cause ("open PATH:
// reason" or "read PATH: reason"), and nothing is sent. An interrupt while a
// pipe is awaited stays what it is.
Error unreadable(std::string_view field, std::string_view what, const Error& cause) {
  if (cause.Is(Canceled())) return cause;
  return clierr::ToError(
      clierr::Field(field, "could not read the " + std::string(what) + ": " + cause.Message()));
}

Error tooLarge(const char* what) {
  return clierr::ToError(
      clierr::New("request_body_too_large", std::string(what) + " exceeds 32 MiB", 2));
}

std::string randomBoundary() {
  // A boundary needs to be unpredictable enough not to occur in the content,
  // not secret; the kernel's source fails only on kernels older than any we run on.
  unsigned char raw[30] = {};
  (void)secure::RandomBytes(raw, sizeof raw);
  return hex::Encode(raw, sizeof raw);
}

// Writes the parts of a multipart/form-data body as a standard form writer
// lays them out: the first delimiter without a leading line break.
class multipartBody {
 public:
  multipartBody() : boundary_(randomBoundary()) {}
  void BeginPart(const std::string& name, const std::string* filename) {
    body_ += body_.empty() ? "--" : "\r\n--";
    body_ += boundary_ + "\r\n";
    body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"";
    if (filename != nullptr) {
      body_ += "; filename=\"" + escapeQuotes(*filename) + "\"\r\n";
      body_ += "Content-Type: application/octet-stream";
    }
    body_ += "\r\n\r\n";
  }
  void Append(std::string_view bytes) { body_ += bytes; }
  void Close() { body_ += "\r\n--" + boundary_ + "--\r\n"; }
  size_t Size() const { return body_.size(); }
  std::string& Bytes() { return body_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  static std::string escapeQuotes(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }
  std::string boundary_;
  std::string body_;
};

Result<apiBody> buildMultipart(const Context& ctx, const apiBodyInput& input) {
  auto fields = pairsToValues(input.fields);
  if (!fields) return Fail(fields.error());
  multipartBody mp;
  for (const auto& [name, values] : *fields) {
    if (!safeMultipartName(name)) return clierr::Fail(clierr::Field("field", kMultipartNameRule));
    for (const std::string& value : values) {
      mp.BeginPart(name, nullptr);
      mp.Append(value);
    }
  }
  for (const std::string& spec : input.files) {
    size_t eq = spec.find('=');
    if (eq == std::string::npos || eq == 0) {
      return clierr::Fail(clierr::Field("file", "expected name=path"));
    }
    std::string name = spec.substr(0, eq);
    std::string path = spec.substr(eq + 1);
    if (!safeMultipartName(name)) return clierr::Fail(clierr::Field("file", kMultipartNameRule));
    std::string filename = safeMultipartFilename(path);
    mp.BeginPart(name, &filename);
    if (mp.Size() > kMaxAPIBodyBytes) return Fail(tooLarge("multipart body"));
    // The file is read under the room left, whatever size it had a moment ago:
    // it may grow, or be a device that never ends.
    bool over = false;
    auto content = readFileBounded(ctx, path, kMaxAPIBodyBytes - mp.Size(), &over);
    if (!content) return Fail(unreadable("file", "upload file", content.error()));
    if (over) return Fail(tooLarge("multipart body"));
    mp.Append(*content);
  }
  mp.Close();
  if (mp.Size() > kMaxAPIBodyBytes) return Fail(tooLarge("multipart body"));
  return apiBody{std::move(mp.Bytes()), mp.ContentType()};
}

// The transport frames the message itself: a user's length, coding, host or
// expectation would change where Bitbucket thinks the body ends.
bool framingHeader(std::string_view name) {
  std::string_view key = ascii::TrimSpace(name);
  for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Expect", "Host"}) {
    if (ascii::EqualFold(key, framing)) return true;
  }
  return false;
}

}  // namespace

Result<apiQueryValues> pairsToValues(const std::vector<std::string>& pairs) {
  apiQueryValues out;
  for (const std::string& text : pairs) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
      return clierr::Fail(clierr::Field("parameter", "expected name=value"));
    }
    out[text.substr(0, eq)].push_back(text.substr(eq + 1));
  }
  return out;
}

Result<apiHeaders> parseHeaders(const std::vector<std::string>& texts) {
  apiHeaders out;
  for (const std::string& text : texts) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || ascii::TrimSpace(text.substr(0, colon)).empty()) {
      return clierr::Fail(clierr::Field("header", "expected Name: value"));
    }
    std::string typed = text.substr(0, colon);
    if (security::ForbiddenHeader(typed) || framingHeader(typed)) {
      return clierr::Fail(clierr::Field("header", typed + " cannot be overridden"));
    }
    std::string name(ascii::TrimSpace(typed));
    std::string value(ascii::TrimSpace(std::string_view(text).substr(colon + 1)));
    if (!security::ValidHeader(name, value)) {
      return clierr::Fail(clierr::Field("header", "contains invalid characters"));
    }
    out[security::CanonicalHeaderKey(name)].push_back(std::move(value));
  }
  return out;
}

Result<std::string> readFileBounded(const Context& ctx, const std::string& path, size_t limit,
                                    bool* over) {
  *over = false;
  auto in = openNamedInput(path);
  if (!in) return Fail(in.error());
  return readStreamBytes(ctx, **in, limit, over);
}

std::string encodeForm(const apiQueryValues& values) {
  return bitbucket::EncodeQuery(values);
}

Result<apiBody> buildBody(const Context& ctx, InputStream& in, const apiBodyInput& input) {
  std::string raw;
  if (!input.body.empty()) {
    bool over = false;
    auto read = input.body == "-" ? readStreamBytes(ctx, in, kMaxAPIBodyBytes, &over)
                                  : readFileBounded(ctx, input.body, kMaxAPIBodyBytes, &over);
    if (!read && input.body == "-") return Fail(read.error());
    if (!read) return Fail(unreadable("body", "body file", read.error()));
    if (over) return Fail(tooLarge("request body"));
    raw = std::move(*read);
  }

  const std::string& codec = input.input;
  bool parts = !input.fields.empty() || !input.files.empty();
  if ((codec == "json" || codec == "yaml" || codec == "binary") && parts) {
    return clierr::Fail(
        clierr::Field("input", "--field and --file require form or multipart input"));
  }
  if ((codec == "form" || codec == "multipart") && !raw.empty()) {
    return clierr::Fail(
        clierr::Field("body", "form and multipart bodies are constructed with --field and --file"));
  }
  if (codec == "form" && !input.files.empty()) {
    return clierr::Fail(clierr::Field("file", "file uploads require multipart input"));
  }

  if (codec == "json") {
    if (!raw.empty()) {
      json::ParseOptions options;
      options.duplicates = json::Duplicates::Keep;
      options.require_utf8 = false;  // the body is sent as given; only its syntax matters here
      if (auto parsed = json::Parse(raw, options); !parsed) {
        return clierr::Fail(
            clierr::Wrap("invalid_json", "request body is not valid JSON", 2, parsed.error()));
      }
    }
    return apiBody{std::move(raw), "application/json"};
  }
  if (codec == "yaml") {
    auto converted = yamlToJSON(raw, yamlLimits{});
    if (!converted) return Fail(converted.error());
    return apiBody{std::move(*converted), "application/json"};
  }
  if (codec == "form") {
    auto fields = pairsToValues(input.fields);
    if (!fields) return Fail(fields.error());
    std::string encoded = encodeForm(*fields);
    if (encoded.size() > kMaxAPIBodyBytes) return Fail(tooLarge("form body"));
    return apiBody{std::move(encoded), "application/x-www-form-urlencoded"};
  }
  if (codec == "binary") return apiBody{std::move(raw), "application/octet-stream"};
  if (codec == "multipart") return buildMultipart(ctx, input);
  return clierr::Fail(clierr::Field("input", "expected json, yaml, form, multipart, or binary"));
}

bool safeMultipartName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string safeMultipartFilename(std::string_view path) {
  // The last element, as a path base name: trailing slashes do not count.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (size_t i = 0; i < path.size() && out.size() < 128;) {
    auto c = static_cast<unsigned char>(path[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    // A character outside ASCII is one "_" however many bytes it takes.
    size_t len = 1;
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      size_t j = 1;
      while (j < len && i + j < path.size() &&
             (static_cast<unsigned char>(path[i + j]) & 0xC0) == 0x80) {
        ++j;
      }
      len = j;
    }
    i += len;
  }
  if (out.empty() || out == "." || out == "..") return "upload.bin";
  return out;
}

}  // namespace quinda::app
