// The engine of `api call` and `api request`: the request's risk class and
// target decide the session, the permission check, the target check and the
// confirmation, all before the request itself is sent; the response is then
// passed on as it came, as a result, as content or into a file.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/app/api/commands.hpp"
#include "internal/app/api/operation.hpp"
#include "internal/app/api/target.hpp"
#include "internal/app/app.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/clierr/error.hpp"
#include "internal/clierr/local_save.hpp"
#include "internal/clierr/stop.hpp"
#include "internal/config/path.hpp"
#include "internal/filex/no_clobber.hpp"
#include "internal/json/parse.hpp"
#include "internal/output/unwritten.hpp"
#include "internal/policy/risk.hpp"
#include "internal/security/guards.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

// A refusal for a name that is taken keeps its word; a save the system
// refused (no space, a read-only folder) names the place and the reason.
clierr::Record outputFileFailed(Error cause) {
  std::string message = "could not write output file without clobbering";
  auto fault = clierr::FindLocalSaveFault(cause);
  if (fault && !filex::IsAlreadyExists(cause)) {
    message = fmt::format("could not write output file in {}: {}; nothing was written",
                          fault->place, fault->reason);
  }
  return clierr::Wrap("output_file_failed", message, 2, std::move(cause));
}

bool needsConfirmation(std::string_view risk) {
  return risk == policy::kOperational || risk == policy::kDestructive ||
         risk == policy::kCredentialAdmin;
}

// Reads of a repository path are pinned to that repository: the session is
// opened for it, so the read cannot act as a login chosen for another one.
bool repositoryReadPath(std::string_view path) {
  if (path.rfind("/2.0/repositories/", 0) != 0) return false;
  std::string_view rest = path.substr(5);
  return std::count(rest.begin(), rest.end(), '/') >= 2;
}

// An answer that does not read as JSON is passed on as a string, and the
// person is told why (standard error), so that a JSON string in the result is
// not taken for what Bitbucket sent.
json::Value decodedBody(App& app, int status, const std::string& body) {
  if (!body.empty()) {
    auto v = json::Parse(body, bitbucket::AnswerParseOptions());
    if (v && !v->IsNull()) return std::move(*v);
    if (!v) {
      if (app.Err) {
        (void)writeAll(*app.Err,
                       "Warning: the answer is passed on as text: it could not be read "
                       "as JSON (" +
                           security::SanitizeTerminal(v.error().Message()) + ").\n");
      }
      return json::Value::String(security::SanitizeTerminal(body));
    }
  }
  return json::Value::MakeObject({{"status", json::Value::Int(status)}});
}

json::Value headersValue(const httpx::Headers& headers) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : headers.Fields()) {
    grouped[security::CanonicalHeaderKey(name)].push_back(value);
  }
  json::Value out = json::Value::MakeObject();
  for (const auto& [name, values] : grouped) out.Set(name, model::StringList(values));
  return out;
}

httpx::Headers toRequestHeaders(const apiHeaders& headers) {
  httpx::Headers out;
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) out.Add(name, v);
  }
  return out;
}

Status writeResponse(App& app, const Context& ctx, const std::string& command,
                     const Session& session, const apiFlags& flags,
                     const bitbucket::Response& response,
                     const std::vector<std::string>& warnings) {
  const output::Writer& writer = app.writer();
  if (!flags.outputFile.empty()) {
    if (Status s = filex::WriteNoClobber(ctx, flags.outputFile, response.Body); !s) {
      // Waiting for a folder another process holds: the interrupt or the
      // deadline is what happened, and the answer was not written.
      if (ctx.Err()) return Fail(output::ResultNotWritten(s.error()));
      return clierr::Fail(outputFileFailed(s.error()));
    }
    json::Value data = json::Value::MakeObject(
        {{"status", json::Value::Int(response.Status)},
         {"output_file", json::Value::String(config::CleanPath(flags.outputFile))},
         {"bytes", json::Value::Uint(response.Body.size())}});
    return writer.Result(command, session.Context, std::move(data), std::nullopt, warnings);
  }
  const std::string& mode = app.OutputMode;
  bool contentMode = mode == "auto" || mode == "text" || mode == "raw";
  if ((flags.followDownload && !flags.responseHeaders && contentMode) || mode == "raw") {
    return writer.Content(response.Body, "Use --output-file to write the exact bytes.");
  }
  if (!flags.responseHeaders && !response.Body.empty()) {
    return writer.ResultOfText(
        command, session.Context, response.Body, bitbucket::AnswerParseOptions(),
        [&app, &response] { return decodedBody(app, response.Status, response.Body); }, warnings);
  }
  json::Value data = decodedBody(app, response.Status, response.Body);
  if (flags.responseHeaders) {
    json::Value::Object members;  // one by one: a list written in braces would be copied
    members.emplace_back("status", json::Value::Int(response.Status));
    members.emplace_back("headers", headersValue(response.Header));
    members.emplace_back("body", std::move(data));
    data = json::Value::MakeObject(std::move(members));
  }
  return writer.Result(command, session.Context, std::move(data), std::nullopt, warnings);
}

// Whether the response could be written to path, asked before anything is
// sent: the name must be free and the nearest folder that exists writable.
// The write itself may still fail later (a full disk, a racing writer).
Status checkOutputFile(const std::string& path) {
  auto refuse = [&path](const std::string& why) {
    auto rec = outputFileFailed(Error::Msg(path + ": " + why));
    rec->Outcome = std::string(clierr::OutcomeNotSent);
    return clierr::Fail(rec);
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return refuse(std::strerror(EEXIST));
  if (errno != ENOENT) return refuse(std::strerror(errno));
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  while (true) {
    const std::string name = folder.empty() ? std::string(".") : folder.string();
    if (::stat(name.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return refuse(name + " is not a folder");
      if (::access(name.c_str(), W_OK | X_OK) != 0) {
        return refuse(name + ": " + std::strerror(errno));
      }
      return {};
    }
    if (errno != ENOENT || folder.empty() || folder == folder.parent_path()) {
      return refuse(name + ": " + std::strerror(errno));
    }
    folder = folder.parent_path();
  }
}

// The body is read before anything is sent, so an interrupt while it is
// awaited ends a request that certainly never left.
Error bodyReadError(const Error& err) {
  clierr::Record stop = clierr::Stopped(clierr::StopSurface::kRequestBodyRead, err);
  return stop ? clierr::ToError(stop) : err;
}

// One api call or request from its checks to its answer: what it was asked,
// and what each step works out for the steps after it.
struct apiCallRun {
  App& app;
  const sessionOpener& openSession;
  const Context ctx;
  const std::string command;
  const std::string& path;
  apiQueryValues query;
  const apiFlags& flags;
  const bool catalogued;
  const spec::Operation& op;
  std::vector<std::string> warnings;

  std::string risk{};
  bool mutation = false;
  apiHeaders headers{};
  apiMutationTarget target{};
  std::optional<apiBody> body{};
  Session session{};

  // The risk class: the catalogue's for a known operation, a read for GET and
  // HEAD, the method's for a removed 1.0 route; any other write fails closed.
  Status classifyRisk() {
    const bool removed = flags.allowV1 && (path == "/1.0" || path.rfind("/1.0/", 0) == 0);
    if (catalogued) {
      auto record = policy::Lookup(op.id);
      if (!record) {
        return clierr::Fail(clierr::New("unclassified_operation", record.error().Message(), 4));
      }
      risk = record->risk_class;
    } else if (op.method == "GET" || op.method == "HEAD") {
      risk = policy::kRead;
    } else if (removed) {
      risk = op.method == "DELETE" ? policy::kDestructive : policy::kOperational;
    } else {
      risk = policy::kUnclassified;
    }
    if (removed)
      warnings.push_back("removed REST 1.0 route is outside Quinda compatibility coverage");
    mutation = risk != policy::kRead;
    if (mutation && risk == policy::kUnclassified) {
      return clierr::Fail(
          clierr::New("unclassified_operation",
                      "unrecognized non-read operations fail closed pending risk review", 4));
    }
    return {};
  }

  // Refused before the session is opened: opening it may already read the
  // repository from Bitbucket.
  Status checkBeforeSession() {
    auto parsed = parseHeaders(flags.headers);
    if (!parsed) return Fail(parsed.error());
    headers = std::move(*parsed);
    if (!flags.outputFile.empty() && !flags.paginate) {
      if (Status s = checkOutputFile(flags.outputFile); !s) return s;
    }
    return {};
  }

  // The target a mutation acts on, or the repository a read is pinned to.
  Status resolveTarget() {
    if (mutation) {
      auto classified = classifyAPIMutationTarget(op.method, path, true);
      if (!classified) return Fail(classified.error());
      target = std::move(*classified);
    } else if (repositoryReadPath(path)) {
      auto classified = classifyAPIMutationTarget("GET", path, true);
      if (!classified) return Fail(classified.error());
      target = std::move(*classified);
      target.read = true;
    }
    return {};
  }

  // The body is read before the session too, so that one which cannot be
  // read sends nothing, not even the read of the repository; only a body on
  // standard input waits for a confirmation that comes first, which may ask
  // there, or refuses without reading it.
  bool bodyAfterPrompt() const {
    return flags.body == "-" && needsConfirmation(risk) && !flags.yes;
  }

  Status readBody() {
    auto built =
        buildBody(ctx, *app.In, apiBodyInput{flags.body, flags.input, flags.fields, flags.files});
    if (!built) return Fail(bodyReadError(built.error()));
    // A body read whole may still have been checked when the interrupt came:
    // nothing was sent, which is what the stop says rather than the wait
    // for the login that would meet it next.
    if (Error done = ctx.Err()) {
      return clierr::Fail(clierr::Stopped(clierr::StopSurface::kUnsentRequest, done,
                                          "before the request was sent"));
    }
    body = std::move(*built);
    return {};
  }

  // The session for the target, its login's permission for the risk, the
  // target as expected, and the person's yes where the risk asks for it.
  Status openAuthorizedSession() {
    auto opened = apiSession(app, openSession, ctx, target);
    if (!opened) return Fail(opened.error());
    session = std::move(*opened);
    if (Status s = app.authorize(session.Profile, risk); !s) return s;
    if (Status s = verifyAPIMutationTarget(ctx, session, flags.expectedParentUUID,
                                           flags.expectedTargetUUID, target);
        !s) {
      return s;
    }
    if (needsConfirmation(risk)) {
      if (Status s = app.confirm(op.id, flags.yes); !s) return s;
    }
    return {};
  }

  void completeHeaders() {
    if (!body->bytes.empty() && !body->contentType.empty() && headers.count("Content-Type") == 0) {
      headers["Content-Type"] = {body->contentType};
    }
    if (!flags.rangeHeader.empty()) headers["Range"] = {flags.rangeHeader};
  }

  // A catalogued operation's input against its description (its findings
  // become warnings), and the flags that cannot go together.
  Status validateInput() {
    if (catalogued) {
      auto found = validateOperationInput(query, headers, body->bytes, flags.validation, op);
      if (!found) return Fail(found.error());
      warnings.insert(warnings.end(), found->begin(), found->end());
    }
    if (flags.followDownload && flags.paginate) {
      return clierr::Fail(clierr::Field("follow-download", "cannot be combined with pagination"));
    }
    if (!session.Client) return Fail(Error::Msg("session has no Bitbucket client"));
    return {};
  }

  Status writePages() {
    if (op.method != "GET") {
      return clierr::Fail(clierr::Field("paginate", "pagination is supported only for GET"));
    }
    bitbucket::PageOptions options;
    options.MaxPages = flags.maxPages;
    options.MaxItems = flags.maxItems;
    options.MaxBytes = flags.maxBytes;
    bitbucket::PageResult pages;
    if (Status s =
            session.Client->Paginate(ctx, path, query.empty() ? nullptr : &query, options, pages);
        !s) {
      return s;
    }
    model::Page page;
    page.has_more = pages.Truncated;
    page.next_cursor = pages.Next;
    page.pages = pages.Pages;
    page.items = static_cast<int64_t>(pages.Values.size());
    page.bytes = pages.Bytes;
    // The items are written from their texts, or read one at a time.
    const json::ParseOptions parse = bitbucket::AnswerParseOptions();
    auto item = [&pages, &parse](std::size_t i) -> Result<json::Value> {
      auto v = json::Parse(pages.Values[i], parse);
      if (!v) return Fail(Error::Wrap("decode page item", v.error()));
      return v;
    };
    return app.writer().ResultOfItems(command, session.Context, pages.Values, parse, page, item,
                                      warnings);
  }

  Status sendRequest() {
    if (flags.followDownload && !(catalogued && risk == policy::kRead && op.method == "GET")) {
      return clierr::Fail(
          clierr::Field("follow-download", "requires a recognized read-only GET operation"));
    }
    bitbucket::Request request;
    request.Method = op.method;
    request.Path = path;
    request.Query = std::move(query);
    request.Header = toRequestHeaders(headers);
    request.Body = std::move(body->bytes);
    request.Mutation = mutation;
    request.Retry = op.read_only_post;
    request.AllowV1 = flags.allowV1;
    request.FollowDownload = flags.followDownload;
    request.MaxBytes = flags.maxBytes;
    auto response = flags.followDownload ? session.Client->ReadWithRedirects(ctx, request)
                                         : session.Client->Do(ctx, request);
    // A mutation whose answer was lost stays an unknown outcome (exit 10), as
    // in every other mutating command, even when an interrupt or the time
    // limit caused the loss.
    if (!response) return Fail(workflowMutationError(response.error()));
    return writeResponse(app, ctx, command, session, flags, *response, warnings);
  }
};

}  // namespace

Status runAPIWithWarnings(App& app, const apiDependencies& deps, cli::Command& cmd,
                          const std::string& path, apiQueryValues query, const apiFlags& flags,
                          bool catalogued, const spec::Operation& op,
                          std::vector<std::string> warnings) {
  const std::string command = cmd.Name() == "request" ? "api.request" : "api.call";
  apiCallRun run{app,  deps.openSession,   cmd.Ctx(), command,
                 path, std::move(query),   flags,     catalogued,
                 op,   std::move(warnings)};
  if (flags.validation != "warn" && flags.validation != "strict" && flags.validation != "off") {
    return clierr::Fail(clierr::Field("validation", "expected warn, strict, or off"));
  }
  if (Status s = run.classifyRisk(); !s) return s;
  if (Status s = run.checkBeforeSession(); !s) return s;
  if (Status s = run.resolveTarget(); !s) return s;
  const bool bodyAfterPrompt = run.bodyAfterPrompt();
  if (!bodyAfterPrompt) {
    if (Status s = run.readBody(); !s) return s;
  }
  if (Status s = run.openAuthorizedSession(); !s) return s;
  if (bodyAfterPrompt) {
    if (Status s = run.readBody(); !s) return s;
  }
  run.completeHeaders();
  if (Status s = run.validateInput(); !s) return s;
  if (flags.paginate) return run.writePages();
  return run.sendRequest();
}

}  // namespace quinda::app
