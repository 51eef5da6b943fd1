// The pull-request operations that the commands of this group and the agent
// tools share, apart from any flag handling: the API path of a pull request,
// the single-page list read, the generic decoding of list items, the bounded
// reading of a file or JSON value a user hands in, and the path scan of a
// unified diff's file headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/pr/diff_scan.hpp"
#include "internal/app/session/session.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"
#include "internal/output/writer.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

// The largest JSON document or file a user may hand in (32 MiB).
inline constexpr std::size_t kMaxUserInputBytes = 33554432;

// "/2.0/repositories/<workspace>/<repository>/pullrequests/<id>/<segments...>",
// each part escaped as one segment. The repository is the session's per-call
// request repository when set, else its command context's. The id is not
// checked here; a dot segment anywhere is refused by the path builder.
Result<std::string> prBase(const Session& session, std::string_view id,
                           const std::vector<std::string>& segments = {});

// One list page as the commands publish it: the values (null when the answer
// had no "values"), each with its object keys sorted and its numbers as sent,
// and the page record (has_more, next_cursor as sent, pages 1, items).
struct listPage {
  json::Value values;
  model::Page page;
};

// The pull request as the commands publish it: the record, with each
// participant's user object written with its keys sorted.
json::Value pullRequestJSON(prx::PullRequest pr);

// Whether Bitbucket's pull request answers the request sent to path for the
// number id (empty for a new one): its id must be that number, or any
// positive one. Another answer shows nothing: a read fails with
// "invalid_upstream_json" (exit 7), a change, which was sent, with
// "mutation_outcome_unknown" (exit 10) and the read commands that check it.
Status answeredPullRequest(const Session& session, const prx::PullRequest& pr, std::string_view id,
                           bool mutation, const std::string& path);

// GETs one list page through the session's client.
Result<listPage> readPage(const Context& ctx, const Session& session, const std::string& path,
                          const bitbucket::QueryValues& query);

// readPage, then the result envelope with the command identifier and the
// session's command context. Nothing is written on an error.
Status getPage(const Context& ctx, const output::Writer& writer, const Session& session,
               std::string_view command, const std::string& path,
               const bitbucket::QueryValues& query);

// The bounded walk of a list (20 pages, 1000 items, 32 MiB, 120 seconds),
// then the result envelope with the items as Bitbucket sent them (object
// keys sorted) and the page record: has_more when a bound stopped the walk
// with pages left, next_cursor the request path of the first unread page,
// pages, items and bytes read. Nothing is written on an error.
Status getAllPages(const Context& ctx, const output::Writer& writer, const Session& session,
                   std::string_view command, const std::string& path,
                   const bitbucket::QueryValues& query);

// Decodes raw item texts (as a page walk read them) into generic values, in
// order, object keys sorted and numbers kept as written; the first that does
// not decode ends it with the decoder's error.
Result<std::vector<json::Value>> rawItems(const std::vector<std::string>& values);

// Reads at most limit bytes of a file the user named, and sets *over when it
// holds more. The file is opened without blocking and must be a regular file,
// so a named pipe, a device or a folder is refused at once instead of hanging
// or reading something that is not a file. Failures are plain errors naming
// the path.
Result<std::string> readUserFile(const std::string& path, std::size_t limit, bool* over);

// Which step of readUserFile failed, for callers that word each one.
enum class userFileFailure { none, open, notRegular, read };
// readUserFile that also tells which step failed.
Result<std::string> readUserFileWith(const std::string& path, std::size_t limit, bool* over,
                                     userFileFailure* failure);

// The bytes of a JSON input: standard input for "" or "-" (not closed), else
// the named file; at most 32 MiB ("input_too_large", exit 2). A file that
// cannot be opened or read is the field error for "input" naming the path
// and the reason (exit 2).
Result<std::string> readJSONInputBytes(const Context& ctx, InputStream& in,
                                       const std::string& path);

// Decodes one JSON value into a record, refusing keys the record lacks (keys
// match without regard to case, the last of repeated keys wins); only white
// space may follow. "invalid_json" (exit 2): "could not decode input JSON" or
// "input contains trailing JSON content".
Status decodeJSONInput(std::string_view bytes,
                       const std::function<Status(const json::Value&)>& decode);

// readJSONInputBytes and decodeJSONInput into target.
template <class T>
Status readJSONInput(const Context& ctx, InputStream& in, const std::string& path, T& target) {
  auto bytes = readJSONInputBytes(ctx, in, path);
  if (!bytes) return Fail(bytes.error());
  return decodeJSONInput(*bytes,
                         [&target](const json::Value& v) { return json::Decode(v, target); });
}

// A decimal integer with an optional sign, as the pull request and item
// arguments are written; none when the text is not one or does not fit.
std::optional<int64_t> parseDecimal(std::string_view text);

// The path segment of a numeric id as a command was given it: the decimal
// number it reads as, without a sign or leading zeros ("007" and "+7" are
// "7"), so that the request names the item Bitbucket numbers so. Text that
// reads as no number stays as it is (its command refuses it before sending).
std::string idSegment(std::string_view text);

// The pull-request number a command was given: a decimal integer (an
// optional sign allowed) above 0, else the field error for "pr-id" with the
// detail "must be a positive integer" (exit 2). No number that cannot name a
// pull request is sent to Bitbucket.
Result<int64_t> pullRequestNumber(std::string_view text);

}  // namespace quinda::app
