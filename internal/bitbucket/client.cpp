#include "internal/bitbucket/client.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/ascii.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/clierr/stop.hpp"
#include "internal/httpx/client.hpp"
#include "internal/security/guards.hpp"
#include "internal/security/quote.hpp"

namespace quinda::bitbucket {

struct Client::Shared {
  mutable std::shared_mutex credentialMu;
  CredentialPtr credential;
  OAuthRefresher refresh;
  std::string base;
  std::shared_ptr<httpx::Client> http;
  Sender send;
  Sleeper* sleeper = nullptr;
  DownloadOptions download;
  std::string userAgent;
  std::string recoveryProfile;
  std::vector<model::RecoveryAction> refusalActions;
  std::function<void(std::vector<std::string>)> changed;
  // Keyed by "workspace/repository" in lower case.
  mutable std::mutex verifiedMu;
  std::map<std::string, RepositoryIdentity> verified;
};

namespace {

bool Retried(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

clierr::Record OutcomeUnknown(std::string message, quinda::Error cause,
                              std::vector<std::string> reconciliation) {
  auto rec = clierr::Wrap("mutation_outcome_unknown", std::move(message), 10, std::move(cause));
  rec->Outcome = std::string(clierr::OutcomeUnknown);
  rec->Reconciliation = std::move(reconciliation);
  return rec;
}

// A read answered with a whole head whose body then broke off, or ran past
// the exchange's time limit: the answer is lost, and reading again is harmless.
clierr::Record ResponseUnread(quinda::Error cause) {
  const bool late = cause.Is(DeadlineExceeded());
  auto rec = late ? clierr::Wrap("response_timeout",
                                 "Bitbucket response did not arrive in full within the time limit",
                                 8, std::move(cause))
                  : clierr::Wrap("response_read_error", "Bitbucket response could not be read", 7,
                                 std::move(cause));
  rec->Retryable = true;
  return rec;
}

// What a failed exchange says of its cause, in words that are safe to show:
// no address, no proxy URL, no credential. Empty when it says nothing.
std::string_view TransportCause(const quinda::Error& err) {
  const httpx::TransportError* t = httpx::AsTransportError(err);
  if (t == nullptr) return {};
  switch (t->Kind()) {
    case httpx::TransportErrorKind::kResolve:
      return "the API host name could not be resolved";
    case httpx::TransportErrorKind::kConnect:
      return "no connection to Bitbucket could be made";
    case httpx::TransportErrorKind::kProxy:
      return "the proxy refused or failed the connection to Bitbucket";
    case httpx::TransportErrorKind::kTls:
      switch (t->TlsCause()) {
        case httpx::TlsFailure::kTrustedCertificates:
          return "the trusted certificates could not be read (check SSL_CERT_FILE and "
                 "SSL_CERT_DIR)";
        case httpx::TlsFailure::kPeerCertificate:
          return "Bitbucket's TLS certificate could not be verified (check SSL_CERT_FILE and "
                 "SSL_CERT_DIR)";
        default:
          return "the TLS handshake with Bitbucket failed";
      }
    case httpx::TransportErrorKind::kSend:
      return "the request could not be sent";
    case httpx::TransportErrorKind::kReceive:
      return "the connection closed before Bitbucket answered";
    case httpx::TransportErrorKind::kDeadline:
      return "the exchange ran past its time limit";
    default:
      return {};
  }
}

// No answer came: the message says why, as far as the transport knows.
clierr::Record TransportFailed(quinda::Error cause) {
  std::string message = "Bitbucket request failed";
  if (std::string_view why = TransportCause(cause); !why.empty()) {
    message += ": ";
    message += why;
  }
  return clierr::Wrap("transport_error", std::move(message), 7, std::move(cause));
}

// Where the command's context found a request when it ended.
enum class Stage {
  kBeforeSend,  // a mutation that had not left yet
  kResend,      // a mutation answered before (refused or refreshed), not sent again yet
  kRead,        // a read, sent or not: it changes nothing either way
};

// The command's context ended (an interrupt, or its deadline; done is the
// context's own error) while the request had changed nothing: whatever was on
// its way is abandoned, and there is nothing to reconcile. cause is what the
// request met, when it says more than done.
clierr::Record Ended(const quinda::Error& done, Stage stage, quinda::Error cause = {}) {
  std::string_view when;
  switch (stage) {
    case Stage::kBeforeSend:
      when = "before the request was sent";
      break;
    case Stage::kResend:
      when = "before the request was sent again";
      break;
    case Stage::kRead:
      when = "while waiting for Bitbucket; no change was requested";
      break;
  }
  return clierr::Stopped(clierr::StopSurface::kUnsentRequest, done, when, std::move(cause));
}

}  // namespace

Client::Client(Passkey, std::shared_ptr<Shared> shared, std::string target)
    : shared_(std::move(shared)), target_(std::move(target)) {}

std::shared_ptr<Client> Client::New(std::string_view version, CredentialPtr credential,
                                    ClientOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->credential = std::move(credential);
  shared->base = std::string(security::kAPIOrigin);
  httpx::Environment env = options.env ? options.env : httpx::ProcessEnvironment();
  if (options.send) {
    shared->send = std::move(options.send);
  } else {
    shared->http = std::make_shared<httpx::Client>(httpx::ClientOptions{env});
    shared->send = [http = shared->http](const Context& ctx, const httpx::Request& r) {
      return http->Do(ctx, r);
    };
  }
  shared->sleeper = options.sleeper != nullptr ? options.sleeper : &RealSleeper();
  shared->download = std::move(options.download);
  if (!shared->download.env) shared->download.env = env;
  shared->userAgent = "quinda/" + std::string(version);
  return std::make_shared<Client>(Passkey{}, std::move(shared), std::string());
}

void Client::SetOAuthRefresher(OAuthRefresher refresher) {
  shared_->refresh = std::move(refresher);
}

void Client::SetRecoveryProfile(std::string name) {
  shared_->recoveryProfile = std::move(name);
}

void Client::SetRefusalActions(std::vector<model::RecoveryAction> actions) {
  shared_->refusalActions = std::move(actions);
}

void Client::SetChangeObserver(std::function<void(std::vector<std::string>)> observer) {
  shared_->changed = std::move(observer);
}

CredentialPtr Client::CurrentCredential() const {
  std::shared_lock lock(shared_->credentialMu);
  return shared_->credential;
}

std::vector<std::string> Client::reconciliationFor(std::string_view path) const {
  return bitbucket::reconciliationFor(shared_->recoveryProfile, path);
}

Result<std::shared_ptr<Client>> Client::WithRepositoryTarget(std::string_view repository) const {
  auto path = RepoPath(repository);
  if (!path) return Fail(path.error());
  auto decoded = security::ParseURL(*path);
  if (!decoded) return Fail(decoded.error());
  return std::make_shared<Client>(Passkey{}, shared_, decoded->path);
}

Status Client::checkRequestTarget(std::string_view decoded_path) const {
  if (target_.empty() || WithinRepositoryTarget(target_, decoded_path)) return {};
  return Fail(RepositoryTargetChanged());
}

namespace {

// "workspace/repository" in lower case for a decoded repository path, or empty.
std::string RepositoryKey(std::string_view decoded_path) {
  constexpr std::string_view kPrefix = "/2.0/repositories/";
  if (!decoded_path.starts_with(kPrefix)) return {};
  std::string_view rest = decoded_path.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size()) return {};
  std::size_t end = rest.find('/', slash + 1);
  return ascii::Lower(rest.substr(0, end));
}

// Repositories kept per client; a long-running agent server reads a few.
constexpr std::size_t kMaxVerified = 64;

}  // namespace

void Client::noteVerified(std::string_view decoded_path, RepositoryIdentity identity) const {
  std::string key = RepositoryKey(decoded_path);
  if (key.empty()) return;
  std::lock_guard lock(shared_->verifiedMu);
  if (shared_->verified.size() >= kMaxVerified && !shared_->verified.contains(key)) {
    shared_->verified.erase(shared_->verified.begin());
  }
  shared_->verified[key] = std::move(identity);
}

RepositoryIdentity Client::verifiedRepository(std::string_view decoded_path) const {
  std::string key = RepositoryKey(decoded_path);
  std::lock_guard lock(shared_->verifiedMu);
  auto it = shared_->verified.find(key);
  return it == shared_->verified.end() ? RepositoryIdentity{} : it->second;
}

const DownloadOptions& Client::downloadOptions() const {
  return shared_->download;
}

Status Client::wait(const Context& ctx, int attempt) const {
  // 100 ms before the second attempt, doubling for each one after it.
  std::chrono::milliseconds d(100 << (attempt - 1));
  if (Error e = ctx.Err()) return Fail(e);
  return shared_->sleeper->Sleep(ctx, d);
}

namespace {

// Refuses a header the client sets itself or one that would break the head.
Status CheckedHeaders(const Request& request) {
  for (const auto& [name, value] : request.Header.Fields()) {
    if (security::ForbiddenHeader(name)) {
      return clierr::Fail(clierr::Field("header", name + " cannot be overridden"));
    }
    if (!security::ValidHeader(name, value)) {
      return clierr::Fail(clierr::Field("header", name + " contains invalid characters"));
    }
  }
  return {};
}

// The URL of the checked path under base, the path's own query followed by
// the request's.
Result<std::string> RequestURL(const std::string& base, const security::APIPath& parsed,
                               const Request& request) {
  auto query = ParseQuery(parsed.raw_query);
  if (!query) {
    return clierr::Fail(
        clierr::Field("path", "query string could not be read: " + query.error().Message()));
  }
  for (const auto& [key, values] : request.Query) {
    auto& list = (*query)[key];
    list.insert(list.end(), values.begin(), values.end());
  }
  std::string url = base + parsed.path;
  if (std::string encoded = EncodeQuery(*query); !encoded.empty()) url += "?" + encoded;
  return url;
}

// What every attempt of one request sends, checked once.
struct CheckedRequest {
  std::string method;  // upper case, GET when the request names none
  std::string url;
  std::int64_t limit = 0;  // of the answer's body
};

// Checks the method, the path, the repository the client is pinned to, the
// headers and the query, in that order.
Result<CheckedRequest> CheckRequest(const Client& client, const std::string& base,
                                    const Request& request) {
  CheckedRequest out;
  out.method = ascii::Upper(ascii::TrimSpace(request.Method));
  if (out.method.empty()) out.method = "GET";
  if (!httpx::IsToken(out.method)) {
    return Fail("invalid HTTP method " + security::Quote(out.method));
  }
  auto parsed = security::ValidateAPIPath(request.Path, request.AllowV1);
  if (!parsed) return clierr::Fail(clierr::Field("path", parsed.error().Message()));
  out.limit = request.MaxBytes < 1 || request.MaxBytes > kMaxResponseBytes ? kMaxResponseBytes
                                                                           : request.MaxBytes;
  if (Status pin = client.checkRequestTarget(parsed->decoded_path); !pin) {
    return Fail(pin.error());
  }
  if (Status headers = CheckedHeaders(request); !headers) return Fail(headers.error());
  auto url = RequestURL(base, *parsed, request);
  if (!url) return Fail(url.error());
  out.url = std::move(*url);
  return out;
}

// One attempt's exchange, before the credential is applied.
httpx::Request AttemptExchange(const Request& request, const std::string& method,
                               const std::string& url, std::int64_t limit,
                               const std::string& user_agent) {
  httpx::Request hr;
  hr.method = method;
  hr.url = url;
  hr.body = request.Body;
  hr.max_body_bytes = limit;
  hr.timeout = kExchangeTimeout;
  hr.proxy = httpx::ProxyMode::kEnvironment;
  // Every send is one of the attempts counted here: libcurl's own resend
  // on a fresh connection would be one more.
  hr.allow_resend = false;
  hr.headers.Set("User-Agent", user_agent);
  for (const auto& [name, value] : request.Header.Fields()) {
    hr.headers.Add(security::CanonicalHeaderKey(name), value);
  }
  if (!hr.headers.Has("Accept")) hr.headers.Set("Accept", "application/json");
  return hr;
}

// Signs one attempt's exchange with the client's current credential.
Status ApplyCredential(const CredentialPtr& credential, httpx::Request& hr) {
  Status applied = credential ? credential->Apply(hr) : Fail("no credential");
  if (applied) return applied;
  return clierr::Fail(
      clierr::Wrap("authentication_invalid", "could not apply credential", 3, applied.error()));
}

// What an exchange that got no whole answer ends the call with, or null when
// a read may try again.
clierr::Record SendFailure(const Context& ctx, const Request& request, const Error& failed,
                           Stage stage, bool again, std::vector<std::string> reconciliation) {
  // Whatever the transport knew, a mutation that may have left is never
  // taken back: its outcome stays unknown, interrupted or not.
  const bool mayHaveLeft = request.Mutation && !httpx::NotSent(failed);
  if (mayHaveLeft && httpx::AfterResponseHead(failed)) {
    // Bitbucket answered and the body broke off: the mutation most likely took effect.
    return OutcomeUnknown("the mutation response could not be read", failed,
                          std::move(reconciliation));
  }
  if (mayHaveLeft) {
    return OutcomeUnknown("the request may have reached Bitbucket but no response was received",
                          failed, std::move(reconciliation));
  }
  // An interrupt or the command's deadline ends the call, also between the
  // bytes of an answer: trying again would only meet the ended context.
  if (Error done = ctx.Err()) return Ended(done, stage, failed);
  if (httpx::AfterResponseHead(failed)) {
    // A read is not repeated: the exchange itself succeeded.
    return ResponseUnread(failed);
  }
  if (!request.Mutation && again) return nullptr;
  auto rec = TransportFailed(failed);
  // A mutation reaches this point only when the transport is certain nothing left.
  if (request.Mutation) rec->Outcome = std::string(clierr::OutcomeNotSent);
  return rec;
}

// An answer past the byte limit: a mutation's outcome is then unknown.
clierr::Record OverLimit(const Request& request, std::vector<std::string> reconciliation) {
  auto too_large =
      clierr::New("response_too_large", "response exceeded the configured byte limit", 7);
  if (!request.Mutation) return too_large;
  return OutcomeUnknown("the mutation response could not be read", clierr::ToError(too_large),
                        std::move(reconciliation));
}

// The credential that replaces the refused OAuth one.
Result<CredentialPtr> RefreshedCredential(const OAuthRefresher& refresh, const Context& ctx,
                                          const Request& request, const CredentialPtr& refused) {
  auto fresh = refresh(ctx, refused);
  if (!fresh) {
    // A refresh cut short by the command's end says nothing of its own.
    Error done = ctx.Err();
    if (done && clierr::Find(fresh.error()) == nullptr) {
      return clierr::Fail(
          Ended(done, request.Mutation ? Stage::kResend : Stage::kRead, fresh.error()));
    }
    return Fail(fresh.error());
  }
  if (!*fresh) {
    return clierr::Fail(
        clierr::New("authentication_invalid", "OAuth refresh gave no credential", 3));
  }
  return std::move(*fresh);
}

// A read changes nothing; a mutation tried again was answered before and
// took no effect then.
Stage AttemptStage(const Request& request, int attempt) {
  if (!request.Mutation) return Stage::kRead;
  return attempt == 0 ? Stage::kBeforeSend : Stage::kResend;
}

// The record of an answer the call does not take. Bitbucket refused the
// credential itself on a 401: the way on is the one that replaces it,
// whatever the request was.
clierr::Record RefusedAnswer(const Response& response,
                             const std::vector<model::RecoveryAction>& refusalActions) {
  auto rec = upstreamError(response);
  if (response.Status == 401) rec->Actions = refusalActions;
  return rec;
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  auto checked = CheckRequest(*this, shared_->base, request);
  if (!checked) return Fail(checked.error());
  const std::string& method = checked->method;

  const bool retryable = method == "GET" || method == "HEAD" || request.Retry;
  int attempts = retryable ? 3 : 1;
  bool refreshed = false;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const Stage stage = AttemptStage(request, attempt);
    if (attempt > 0) {
      if (Status st = wait(ctx, attempt); !st) {
        if (Error done = ctx.Err()) return clierr::Fail(Ended(done, stage));
        return Fail(st.error());
      }
    }
    httpx::Request hr =
        AttemptExchange(request, method, checked->url, checked->limit, shared_->userAgent);
    CredentialPtr credential = CurrentCredential();
    if (Status applied = ApplyCredential(credential, hr); !applied) return Fail(applied.error());

    if (Error done = ctx.Err()) return clierr::Fail(Ended(done, stage));
    auto sent = shared_->send(ctx, hr);
    if (!sent) {
      clierr::Record failure = SendFailure(ctx, request, sent.error(), stage,
                                           attempt + 1 < attempts, reconciliationFor(request.Path));
      if (!failure) continue;
      return clierr::Fail(failure);
    }
    if (sent->body_over_cap) {
      return clierr::Fail(OverLimit(request, reconciliationFor(request.Path)));
    }
    Response response{sent->status, std::move(sent->headers), std::move(sent->body)};
    const bool accepted = response.Status >= 200 && response.Status <= 299;
    if (accepted && request.Mutation && shared_->changed) {
      shared_->changed(reconciliationFor(request.Path));
    }
    if (accepted || request.AllowedStatus.contains(response.Status)) return response;
    if (response.Status == 401 && !refreshed && credential->Type() == kCredentialOAuth &&
        shared_->refresh) {
      auto fresh = RefreshedCredential(shared_->refresh, ctx, request, credential);
      if (!fresh) return Fail(fresh.error());
      {
        std::unique_lock lock(shared_->credentialMu);
        shared_->credential = std::move(*fresh);
      }
      refreshed = true;
      ++attempts;
      continue;
    }
    if (retryable && attempt + 1 < attempts && Retried(response.Status)) continue;
    return clierr::Fail(RefusedAnswer(response, shared_->refusalActions));
  }
  // Not reached: the last attempt always returns.
  return clierr::Fail(clierr::New("transport_error", "Bitbucket request failed", 7));
}

}  // namespace quinda::bitbucket
