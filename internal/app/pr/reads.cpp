/*
 * Holds the shared plumbing of the pull-request commands: building request paths, checking and
 * publishing Bitbucket's answers, and taking in files and JSON from the user. List reads collect a
 * page or a bounded walk, sort the object keys and hand values and page record to the output
 * writer only after the read has succeeded. User input passes through a size-limited read and then
 * through a decoder that reports bad content and trailing content separately. Ids go through one
 * decimal parser, so the number sent and the number compared with the answer agree.
 */
#include "internal/app/pr/reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {
namespace {

// Opening, inspecting and the regular-file check all word their failure through this, so each
// reads "open <path>: <reason>"; a failed read is worded separately.
Error pathError(const std::string& path, std::string_view what) {
  return Error::Msg("open " + path + ": " + std::string(what));
}

}  // namespace

Result<std::string> prBase(const Session& session, std::string_view id,
                           const std::vector<std::string>& segments) {
  // Only the pull-request id is normalized: "007" with the segments comments and 7 ends in
  // pullrequests/7/comments/7. A numeric id among the segments is passed on as given, so callers
  // normalize it themselves.
  std::vector<std::string> parts{"pullrequests", idSegment(id)};
  parts.insert(parts.end(), segments.begin(), segments.end());
  return bitbucket::RepoPath(session.repositoryPath(), parts);
}

Status answeredPullRequest(const Session& session, const prx::PullRequest& pr, std::string_view id,
                           bool mutation, const std::string& path) {
  // An id that is empty or does not parse leaves nothing to compare with, and any positive number
  // is then accepted. Asked for 42, an answer numbered 41 or 0 fails; for a new pull request 0
  // fails and 43 passes.
  const std::optional<int64_t> asked = id.empty() ? std::nullopt : parseDecimal(id);
  if (asked ? pr.id == *asked : pr.id > 0) return {};
  if (!mutation) {
    return clierr::Fail(clierr::New("invalid_upstream_json",
                                    "Bitbucket answered with another pull request than asked", 7));
  }
  // The change has already been sent, so this cannot be an ordinary decoding error: a caller that
  // simply retried might apply it twice. The path selects the commands to check with, so it must
  // be the one the request used.
  auto rec = clierr::New("mutation_outcome_unknown",
                         "Bitbucket answered the change with another pull request than asked; "
                         "check it before repeating the request",
                         10);
  rec->Outcome = std::string(clierr::OutcomeUnknown);
  rec->Reconciliation = session.Client->reconciliationFor(path);
  return clierr::Fail(rec);
}

json::Value pullRequestJSON(prx::PullRequest pr) {
  // The record was taken by value, so sorting rewrites this copy and leaves the caller's
  // participants as they were.
  for (auto& p : pr.participants) p.user = prx::SortedKeys(std::move(p.user));
  return json::Encode(pr);
}

Result<listPage> readPage(const Context& ctx, const Session& session, const std::string& path,
                          const bitbucket::QueryValues& query) {
  listPage out;
  std::string next;
  // Runs inside the JSON call below and fills out.values and next by reference, so the page record
  // can be worked out only after that call has succeeded. A status returned from here is meant to
  // fail the read.
  auto decode = [&](const json::Value& v) -> Status {
    if (!v.IsObject())
      return Fail("json: cannot unmarshal " + std::string(json::KindName(v.kind())) +
                  " into a list page");
    // Missing or null values are accepted and leave out.values as it was, which later counts as 0
    // items; any other type than an array is refused, so a changed answer is not published as an
    // empty list.
    if (const json::Value* values = v.Find("values"); values != nullptr && !values->IsNull()) {
      if (!values->IsArray()) return Fail("json: the page's values are not an array");
      out.values = prx::SortedKeys(*values);
    }
    if (const json::Value* n = v.Find("next"); n != nullptr && !n->IsNull()) {
      if (!n->IsString()) return Fail("json: the page's next link is not a string");
      next = n->Str();
    }
    return {};
  };
  auto resp = session.Client->JSON(ctx, "GET", path, query, false, std::nullopt, decode);
  if (!resp) return Fail(resp.error());
  // Without a next link, or with a null one, next is still empty and this page counts as the last.
  out.page.has_more = !next.empty();
  out.page.next_cursor = next;
  out.page.pages = 1;
  out.page.items = out.values.IsArray() ? static_cast<int64_t>(out.values.Items().size()) : 0;
  return out;
}

Status getPage(const Context& ctx, const output::Writer& writer, const Session& session,
               std::string_view command, const std::string& path,
               const bitbucket::QueryValues& query) {
  auto page = readPage(ctx, session, path, query);
  if (!page) return Fail(page.error());
  return writer.Result(command, session.Context, std::move(page->values), page->page);
}

Status getAllPages(const Context& ctx, const output::Writer& writer, const Session& session,
                   std::string_view command, const std::string& path,
                   const bitbucket::QueryValues& query) {
  bitbucket::PageResult pages;
  bitbucket::PageOptions bounds;  // 20 pages, 1000 items, 32 MiB, 120 seconds
  bounds.Parsed = true;           // each page parsed once, its items taken as values
  if (Status s = session.Client->Paginate(ctx, path, &query, bounds, pages); !s) return s;
  std::vector<json::Value> items = std::move(pages.Items);
  for (json::Value& item : items) item = prx::SortedKeys(std::move(item));
  model::Page page;
  page.has_more = pages.Truncated;
  page.next_cursor = pages.Next;
  page.pages = pages.Pages;
  // Counted from the local vector, because pages.Items was moved from above and no longer has a
  // dependable size.
  page.items = static_cast<int64_t>(items.size());
  page.bytes = pages.Bytes;
  return writer.Result(command, session.Context, json::Value::MakeArray(std::move(items)), page);
}

Result<std::vector<json::Value>> rawItems(const std::vector<std::string>& values) {
  std::vector<json::Value> out;
  out.reserve(values.size());
  for (const auto& text : values) {
    auto v = json::Parse(text, bitbucket::AnswerParseOptions());
    // One bad item discards those already decoded, so a caller gets the whole list or an error and
    // never a shortened list.
    if (!v) return Fail(v.error());
    out.push_back(prx::SortedKeys(std::move(*v)));
  }
  return out;
}

Result<std::string> readUserFile(const std::string& path, std::size_t limit, bool* over) {
  return readUserFileWith(path, limit, over, nullptr);
}

Result<std::string> readUserFileWith(const std::string& path, std::size_t limit, bool* over,
                                     userFileFailure* failure) {
  // Stands in when the caller passed no failure pointer, so that the steps below can record their
  // reason without testing for null each time.
  userFileFailure ignored = userFileFailure::none;
  userFileFailure& why = failure != nullptr ? *failure : ignored;
  // Both outputs are reset first, so a caller that reuses its variables does not see the result of
  // an earlier call.
  why = userFileFailure::none;
  if (over != nullptr) *over = false;
  // Opened without blocking: opening a named pipe for reading would otherwise
  // wait for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = userFileFailure::open;
    return Fail(pathError(path, std::strerror(errno)));
  }
  // Closes the descriptor on every return below. The error texts are built before it runs, so
  // close cannot disturb the errno they are made from.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_on_exit{fd};
  struct stat st {};
  // Asks about the open descriptor and not the path, so the check holds for the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    why = userFileFailure::open;
    return Fail(pathError(path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    why = userFileFailure::notRegular;
    return Fail(pathError(path, "not a regular file"));
  }
  // A regular file never blocks; reading it plainly keeps the loop simple.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string data;
  // Read straight into the result: a file near the limit is tens of MiB.
  const std::size_t want = limit + 1;
  // The reported size only guides the allocation, capped at want. The loop goes by what read
  // returns, so a file that grows or shrinks meanwhile is still handled.
  if (st.st_size > 0)
    data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, want));
  char buf[65536];
  while (data.size() <= limit) {
    // The loop condition keeps want - data.size() at 1 or more. A request for 0 bytes would return
    // 0 and be mistaken for the end of the file.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - data.size()));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply tried again.
      if (errno == EINTR) continue;
      why = userFileFailure::read;
      return Fail(Error::Msg("read " + path + ": " + std::strerror(errno)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > limit) {
    data.resize(limit);
    if (over != nullptr) *over = true;
  }
  return data;
}

Result<std::string> readJSONInputBytes(const Context& ctx, InputStream& in,
                                       const std::string& path) {
  std::string data;
  bool over = false;
  if (path.empty() || path == "-") {
    auto read = readStreamBytes(ctx, in, kMaxUserInputBytes, &over);
    // A failure of the stream is passed on unchanged, whereas a file failure below becomes an
    // error about the "input" field.
    if (!read) return Fail(read.error());
    data = std::move(*read);
  } else {
    auto file = readUserFile(path, kMaxUserInputBytes, &over);
    if (!file) return clierr::Fail(clierr::Field("input", file.error().Message()));
    data = std::move(*file);
  }
  // Both readers cut the data at the limit, so it has to be refused here; otherwise a truncated
  // document would go on to the decoder.
  if (over) return clierr::Fail(clierr::New("input_too_large", "input JSON exceeds 32 MiB", 2));
  return data;
}

Status decodeJSONInput(std::string_view bytes,
                       const std::function<Status(const json::Value&)>& decode) {
  // Read as Bitbucket's answers are (last of repeated keys wins), but the first
  // value alone, so that trailing content gets its own message.
  json::ParseOptions first = bitbucket::AnswerParseOptions();
  first.allow_trailing = true;
  auto v = json::Parse(bytes, first);
  if (!v) {
    return clierr::Fail(clierr::Wrap("invalid_json", "could not decode input JSON", 2, v.error()));
  }
  // The decoder runs before trailing content is looked for. Input with both faults therefore
  // reports the decoding one, and a target may already be filled when the trailing-content error
  // is returned, so callers must not use it after a failure.
  if (Status s = decode(*v); !s) {
    return clierr::Fail(clierr::Wrap("invalid_json", "could not decode input JSON", 2, s.error()));
  }
  json::ParseOptions whole = first;
  whole.allow_trailing = false;
  // Parses the same bytes again, this time to the end, and keeps only the verdict. For {"a":1} x
  // the first parse succeeds and this one fails at the x.
  if (auto again = json::Parse(bytes, whole); !again) {
    return clierr::Fail(
        clierr::Wrap("invalid_json", "input contains trailing JSON content", 2, again.error()));
  }
  return {};
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand. "+-5" has to be
  // refused here, or the rest would read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  // Catches a lone "+" as well as empty text.
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n, 10);
  // The end check refuses "7x", where from_chars stops after the 7. The error code covers text
  // without digits and values beyond 64 bits, such as 9223372036854775808.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

std::string idSegment(std::string_view text) {
  auto n = parseDecimal(text);
  return n ? std::to_string(*n) : std::string(text);
}

Result<int64_t> pullRequestNumber(std::string_view text) {
  auto n = parseDecimal(text);
  // Zero and negative numbers do parse, so they need their own test; they get the same error as
  // text that is no number.
  if (!n || *n <= 0) return clierr::Fail(clierr::Field("pr-id", "must be a positive integer"));
  return *n;
}

}  // namespace quinda::app
