// The Bitbucket Cloud REST client: every request the program sends to the API
// goes through one Client, which checks it before anything leaves the machine
// (path, repository pin, headers), signs it with the credential, tries reads
// again after transient failures, refreshes an OAuth credential once after a
// 401, caps the body, and turns every failure into an error record. A mutation
// whose answer was lost is reported as an unknown outcome with read commands
// that check it, and is never sent again.
//
// A client talks to one origin only, https://api.bitbucket.org. It is made by
// New and always used through a shared pointer; it may serve several requests
// at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/credential.hpp"
#include "internal/bitbucket/download.hpp"
#include "internal/bitbucket/pagination.hpp"
#include "internal/bitbucket/transport.hpp"
#include "internal/bitbucket/url_values.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/httpx/headers.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"

namespace quinda::bitbucket {

// The largest response body any request accepts (32 MiB), and the default.
inline constexpr std::int64_t kMaxResponseBytes = 33554432;
// The limit of one exchange: connection, request and the whole response body.
inline constexpr std::chrono::seconds kExchangeTimeout{45};

// One API request. A plain value; callers fill what they need.
struct Request {
  // Surrounding white space is ignored and it is upper-cased before use; empty means GET.
  std::string Method;
  // Origin-relative, beginning with "/2.0/", optionally with its own query.
  // Sent with exactly the escaping given.
  std::string Path;
  // Extra query parameters, merged after the path's own.
  QueryValues Query;
  // Extra request headers. Routing, hop-by-hop and credential headers are refused.
  httpx::Headers Header;
  std::string Body;
  // The request changes state: a lost or unreadable answer is an unknown
  // outcome, and the request is never repeated after a transport failure.
  bool Mutation = false;
  // Repeating the request is harmless: it gets the tries of a GET.
  bool Retry = false;
  // Also accept paths under /1.0.
  bool AllowV1 = false;
  // ReadWithRedirects only: fetch an off-origin redirect of a GET without the credential.
  bool FollowDownload = false;
  // The largest body accepted; outside 1..kMaxResponseBytes means kMaxResponseBytes.
  std::int64_t MaxBytes = 0;
  // Statuses outside 200-299 handed back as responses instead of errors.
  std::set<int> AllowedStatus;
};

struct Response {
  int Status = 0;
  httpx::Headers Header;
  std::string Body;
};

struct ClientOptions {
  // Proxy variables and trust anchors; empty: the process environment.
  httpx::Environment env;
  // Waits between attempts; nullptr: the real sleeper.
  Sleeper* sleeper = nullptr;
  // Where API exchanges go; empty: the client's own libcurl transport.
  Sender send;
  // The credential-free download's network policy (its env defaults to env).
  DownloadOptions download;
};

// Bounds of one Paginate call; zero or less takes the default.
struct PageOptions {
  int MaxPages = 0;                      // default 20
  int MaxItems = 0;                      // default 1000
  std::int64_t MaxBytes = 0;             // default 32 MiB, over all pages
  std::chrono::milliseconds Timeout{0};  // default 120 s, for the whole call
  // When set, gives for each next link (the text Bitbucket wrote, on the API
  // origin) the origin-relative path and query read in its place; its error
  // ends the reading.
  std::function<Result<std::string>(std::string_view link)> Follow;
  // The items as values (PageResult::Items), each page parsed once as every
  // answer is read (AnswerParseOptions), rather than as the texts Bitbucket
  // sent (PageResult::Values).
  bool Parsed = false;
};

struct PageResult {
  // The items of every page read, in order, each as the raw JSON text Bitbucket sent.
  std::vector<std::string> Values;
  // With PageOptions::Parsed, the items as values instead, in order.
  std::vector<json::Value> Items;
  int Pages = 0;
  std::int64_t Bytes = 0;
  // A bound stopped the reading while a further page existed.
  bool Truncated = false;
  // When Truncated: the origin-relative path and query of the first page not read.
  std::string Next;
};

// How Bitbucket's answers are read, the lenient way a general JSON reader
// would: a repeated key keeps its last value, and bad UTF-8 reads as U+FFFD.
json::ParseOptions AnswerParseOptions();

// Decodes a JSON answer into the caller's record. shape, when set, is what of
// the answer decode reads: the answer is parsed into no more than that.
struct Decoder {
  Decoder() = default;
  // From any function of the answer (which then reads all of it).
  template <class F,
            class = std::enable_if_t<std::is_invocable_r_v<Status, F&, const json::Value&>>>
  Decoder(F f, const json::Shape* shape = nullptr)  // NOLINT(google-explicit-constructor)
      : decode(std::move(f)), shape(shape) {}

  std::function<Status(const json::Value&)> decode;
  const json::Shape* shape = nullptr;

  explicit operator bool() const { return static_cast<bool>(decode); }
  Status operator()(const json::Value& v) const { return decode(v); }
};

// A decoder into a record of the JSON binding: unknown members are ignored and
// member names match without regard to letter case.
template <class T>
Decoder Into(T& destination) {
  return Decoder(
      [&destination](const json::Value& v) -> Status {
        json::DecodeOptions options;
        options.allow_unknown_fields = true;
        return json::Decode(v, destination, options);
      },
      json::ShapeOf<T>());
}

class Client {
  struct Shared;
  struct Passkey {};

 public:
  // A client for the Bitbucket Cloud API that signs with credential and sends
  // User-Agent "quinda/" + version. Never fails.
  static std::shared_ptr<Client> New(std::string_view version, CredentialPtr credential,
                                     ClientOptions options = {});

  Client(Passkey, std::shared_ptr<Shared> shared, std::string target);

  // Set right after New, before the client is shared. The refresher is called
  // once per call after a 401 of an "oauth" credential; the profile name goes
  // into the read commands suggested after a lost mutation.
  void SetOAuthRefresher(OAuthRefresher refresher);
  void SetRecoveryProfile(std::string name);
  // Set like them: the recovery actions of every refusal of the credential
  // (HTTP 401, after any refresh), the steps that replace it.
  void SetRefusalActions(std::vector<model::RecoveryAction> actions);
  // Set like them: told of every mutation Bitbucket accepted (a 2xx answer),
  // with the read commands that show its effect.
  void SetChangeObserver(std::function<void(std::vector<std::string> readCommands)> observer);

  // Sends one request. On failure the response is absent and the error is an
  // error record, or a cancellation / exceeded deadline of the context, or the
  // refresher's own error.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  // One request with an optional JSON body (sent with Content-Type
  // application/json) whose non-empty answer is decoded with destination (when
  // set). An undecodable answer to a mutation fails with
  // "mutation_response_invalid" (exit 11, outcome "partial"); the response is
  // then also stored in *confirmed when given. An undecodable read fails with
  // "invalid_upstream_json" (exit 7). With a destination, an empty answer is
  // no record either: a read fails with "invalid_upstream_json", a mutation
  // (but for a 204) with "mutation_outcome_unknown" (exit 10) and the read
  // commands that check it.
  Result<Response> JSON(const Context& ctx, std::string_view method, std::string_view path,
                        const QueryValues& query, bool mutation,
                        const std::optional<json::Value>& body, const Decoder& destination,
                        Response* confirmed = nullptr) const;

  // Reads a Bitbucket list page after page under the bounds of options,
  // following only continuation links of the API origin. out holds what was
  // read also when an error is returned. query may be null (the path then
  // carries the whole query).
  Status Paginate(const Context& ctx, std::string_view path, const QueryValues* query,
                  PageOptions options, PageResult& out) const;

  // Reads the repository ("workspace/repository") and gives its UUID as
  // Bitbucket wrote it, refusing one that differs from expected_uuid (when not
  // empty; exact comparison).
  Result<std::string> VerifyRepository(const Context& ctx, std::string_view repository,
                                       std::string_view expected_uuid) const;

  // A GET or HEAD without body that follows redirects: within the API origin
  // as further signed requests (each checked like any request), elsewhere
  // only for a GET with FollowDownload, through the credential-free Download.
  // answered_path, when given, receives the API path that gave an answer
  // within the origin (the request's own, or the last redirect's).
  Result<Response> ReadWithRedirects(const Context& ctx, const Request& request,
                                     std::string* answered_path = nullptr) const;

  // A client that shares this one's credential, transport and settings but
  // sends no request outside the repository ("workspace/repository"): every
  // request it sends, continuation links and redirects included, must stay
  // under /2.0/repositories/<workspace>/<repository>. A pinned client pinned
  // again keeps only the later pin.
  Result<std::shared_ptr<Client>> WithRepositoryTarget(std::string_view repository) const;

  // The read commands suggested after a lost mutation sent to path.
  std::vector<std::string> reconciliationFor(std::string_view path) const;

  // Refuses a request path (decoded, without query) outside the pin.
  Status checkRequestTarget(std::string_view decoded_path) const;

  // The credential that signs the next request (a refresh may have replaced it).
  CredentialPtr CurrentCredential() const;

  // The names a VerifyRepository of this client (or of one sharing its
  // transport) confirmed for the repository that the decoded API path names;
  // empty when it named none or none was confirmed.
  RepositoryIdentity verifiedRepository(std::string_view decoded_path) const;

 private:
  Status wait(const Context& ctx, int attempt) const;
  void noteVerified(std::string_view decoded_path, RepositoryIdentity identity) const;
  const DownloadOptions& downloadOptions() const;

  std::shared_ptr<Shared> shared_;
  std::string target_;
};

}  // namespace quinda::bitbucket
