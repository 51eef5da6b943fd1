#include "internal/bitbucket/client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "internal/base/ascii.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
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
};

namespace {

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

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
// the time limit: the answer is lost, and reading again is harmless.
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

// A request whose context ended before it was handed to the transport never
// left this machine: a cancellation (or an exceeded deadline) with nothing to
// reconcile, whatever the method.
clierr::Record NotSent(quinda::Error cause) {
  const bool interrupted = cause.Is(Canceled());
  auto rec = interrupted ? clierr::Wrap("request_interrupted",
                                        "the command was interrupted before the request was sent",
                                        130, std::move(cause))
                         : clierr::Wrap("request_timeout",
                                        "the command ran out of time before the request was sent",
                                        8, std::move(cause));
  rec->Outcome = std::string(clierr::OutcomeNotSent);
  return rec;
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

const DownloadOptions& Client::downloadOptions() const {
  return shared_->download;
}

Status Client::wait(const Context& ctx, int attempt) const {
  // 100 ms before the second attempt, doubling for each one after it.
  std::chrono::milliseconds d(100 << (attempt - 1));
  if (Error e = ctx.Err()) return Fail(e);
  return shared_->sleeper->Sleep(ctx, d);
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  std::string method = UpperASCII(ascii::TrimSpace(request.Method));
  if (method.empty()) method = "GET";
  if (!httpx::IsToken(method)) return Fail("invalid HTTP method " + security::Quote(method));
  auto parsed = security::ValidateAPIPath(request.Path, request.AllowV1);
  if (!parsed) return clierr::Fail(clierr::Field("path", parsed.error().Message()));
  const std::int64_t limit = request.MaxBytes < 1 || request.MaxBytes > kMaxResponseBytes
                                 ? kMaxResponseBytes
                                 : request.MaxBytes;
  if (Status pin = checkRequestTarget(parsed->decoded_path); !pin) return Fail(pin.error());
  for (const auto& [name, value] : request.Header.Fields()) {
    if (security::ForbiddenHeader(name)) {
      return clierr::Fail(clierr::Field("header", name + " cannot be overridden"));
    }
    if (!security::ValidHeader(name, value)) {
      return clierr::Fail(clierr::Field("header", name + " contains invalid characters"));
    }
  }

  auto query = ParseQuery(parsed->raw_query);
  if (!query) {
    return clierr::Fail(
        clierr::Field("path", "query string could not be read: " + query.error().Message()));
  }
  for (const auto& [key, values] : request.Query) {
    auto& list = (*query)[key];
    list.insert(list.end(), values.begin(), values.end());
  }
  std::string url = shared_->base + parsed->path;
  if (std::string encoded = EncodeQuery(*query); !encoded.empty()) url += "?" + encoded;

  const bool retryable = method == "GET" || method == "HEAD" || request.Retry;
  int attempts = retryable ? 3 : 1;
  bool refreshed = false;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      if (Status st = wait(ctx, attempt); !st) return Fail(st.error());
    }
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
    hr.headers.Set("User-Agent", shared_->userAgent);
    for (const auto& [name, value] : request.Header.Fields()) {
      hr.headers.Add(CanonicalHeaderKey(name), value);
    }
    if (!hr.headers.Has("Accept")) hr.headers.Set("Accept", "application/json");

    CredentialPtr credential = CurrentCredential();
    Status applied = credential ? credential->Apply(hr) : Fail("no credential");
    if (!applied) {
      return clierr::Fail(
          clierr::Wrap("authentication_invalid", "could not apply credential", 3, applied.error()));
    }

    if (Error done = ctx.Err()) return clierr::Fail(NotSent(done));
    auto sent = shared_->send(ctx, hr);
    if (!sent && httpx::AfterResponseHead(sent.error())) {
      // Bitbucket answered and the body broke off: a read is not repeated, as
      // the exchange itself succeeded, and a mutation most likely took effect.
      if (request.Mutation) {
        return clierr::Fail(OutcomeUnknown("the mutation response could not be read", sent.error(),
                                           reconciliationFor(request.Path)));
      }
      return clierr::Fail(ResponseUnread(sent.error()));
    }
    if (!sent) {
      if (request.Mutation) {
        return clierr::Fail(
            OutcomeUnknown("the request may have reached Bitbucket but no response was received",
                           sent.error(), reconciliationFor(request.Path)));
      }
      if (attempt + 1 < attempts) continue;
      return clierr::Fail(
          clierr::Wrap("transport_error", "Bitbucket request failed", 7, sent.error()));
    }
    if (sent->body_over_cap) {
      auto too_large =
          clierr::New("response_too_large", "response exceeded the configured byte limit", 7);
      if (request.Mutation) {
        return clierr::Fail(OutcomeUnknown("the mutation response could not be read",
                                           clierr::ToError(too_large),
                                           reconciliationFor(request.Path)));
      }
      return clierr::Fail(too_large);
    }
    Response response{sent->status, std::move(sent->headers), std::move(sent->body)};
    if ((response.Status >= 200 && response.Status <= 299) ||
        request.AllowedStatus.contains(response.Status)) {
      return response;
    }
    if (response.Status == 401 && !refreshed && credential->Type() == kCredentialOAuth &&
        shared_->refresh) {
      auto fresh = shared_->refresh(ctx, credential);
      if (!fresh) return Fail(fresh.error());
      if (!*fresh) {
        return clierr::Fail(
            clierr::New("authentication_invalid", "OAuth refresh gave no credential", 3));
      }
      {
        std::unique_lock lock(shared_->credentialMu);
        shared_->credential = std::move(*fresh);
      }
      refreshed = true;
      ++attempts;
      continue;
    }
    if (retryable && attempt + 1 < attempts && Retried(response.Status)) continue;
    return clierr::Fail(upstreamError(response));
  }
  // Not reached: the last attempt always returns.
  return clierr::Fail(clierr::New("transport_error", "Bitbucket request failed", 7));
}

}  // namespace quinda::bitbucket
