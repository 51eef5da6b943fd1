// The query values, headers and request body of `api call` and `api request`,
// built from the command line. Headers that would touch the transport or the
// credential are refused, and every body is bounded before anything is sent.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/shell/streams.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"

namespace quinda::app {

// The largest request body of any codec (32 MiB).
inline constexpr std::size_t kMaxAPIBodyBytes = 33554432;

// Query values: each name with its values in the order given.
using apiQueryValues = bitbucket::QueryValues;
// Headers: canonical name ("Content-Type") to its values in the order given.
using apiHeaders = std::map<std::string, std::vector<std::string>>;

// The body inputs of the api flag record.
struct apiBodyInput {
  std::string body;                 // --body: a file, "-" for standard input, or empty
  std::string input = "json";       // --input: the codec
  std::vector<std::string> fields;  // --field name=value
  std::vector<std::string> files;   // --file name=path
};

struct apiBody {
  std::string bytes;
  std::string contentType;
};

// "name=value" texts split at the first "="; a text without "=" or with an
// empty name is "invalid_parameter" ("expected name=value").
Result<apiQueryValues> pairsToValues(const std::vector<std::string>& pairs);

// "Name: value" texts, trimmed, under the canonical name; forbidden and
// malformed headers are "invalid_header".
Result<apiHeaders> parseHeaders(const std::vector<std::string>& texts);

// Reads the raw body (at most one byte past the bound from any source), checks
// the codec against the inputs and encodes the body. Every read, of standard
// input or of a named file (a pipe among them), ends when the context does.
Result<apiBody> buildBody(const Context& ctx, InputStream& in, const apiBodyInput& input);

// 1 to 128 bytes of ASCII letters, digits, ".", "_", "-", "[" and "]".
bool safeMultipartName(std::string_view name);

// The file name announced for an upload: the last path element with every
// character outside ASCII letters, digits, ".", "_" and "-" turned into "_",
// at most 128 bytes; "upload.bin" for an empty result, "." or "..".
std::string safeMultipartFilename(std::string_view path);

// Reads at most limit bytes from a file (never trusting an earlier size), and
// sets *over when the file holds more. Open and read errors are returned; the
// open never waits and the read ends when the context does, so a named pipe
// without a writer holds the command only until an interrupt.
Result<std::string> readFileBounded(const Context& ctx, const std::string& path, std::size_t limit,
                                    bool* over);

// Encodes form fields as application/x-www-form-urlencoded: names sorted,
// each name's values in order.
std::string encodeForm(const apiQueryValues& values);

}  // namespace quinda::app
