/*
 * Signs a user in through an OAuth broker and renews saved tokens. Login runs discovery, starts an
 * authorization, has the caller open the checked URL and then polls until a token, a failure or
 * the expiry; Refresh trades a refresh token for a new one. Both send through request, which turns
 * transport failures and statuses into errors. For a refresh the errors also say whether anything
 * was sent, because a token may be spent by an attempt whose answer is lost. Refresh repeats an
 * attempt only when the error is marked retryable and not sent.
 */
#include "internal/oauthclient/client.hpp"

#include <map>
#include <utility>

#include "internal/base/ascii.hpp"
#include "internal/base/hex.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/httpx/headers.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/oauthwire/limits.hpp"
#include "internal/oauthwire/origin.hpp"
#include "internal/oauthwire/pkce.hpp"
#include "internal/oauthwire/trace.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::oauthclient {
namespace {

using namespace std::chrono_literals;

Error plain(std::string_view text) {
  return Error::Msg(std::string(text));
}

// A status of 0 means that no HTTP answer was received.
RequestError requestError(std::string_view code, std::string_view outcome, int status = 0) {
  RequestError e;
  e.Code = std::string(code);
  e.Outcome = std::string(outcome);
  e.HTTPStatus = status;
  return e;
}

// Accepts exactly 32 characters of 0-9 and a-f; uppercase digits or a different length fail.
bool lowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A Retry-After of 1 to 5 whole seconds, written as plain decimal digits.
std::optional<std::chrono::seconds> retryAfterSeconds(const httpx::Headers& headers) {
  auto value = headers.Get("Retry-After");
  // The length limit keeps n at 999 or below, so the sum cannot overflow. "003" gives 3 seconds;
  // "10" and "2.5" give nothing, and the caller keeps its default pause.
  if (!value || value->empty() || value->size() > 3) return std::nullopt;
  int n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 5) return std::nullopt;
  return std::chrono::seconds(n);
}

// The refresh path's answer to a non-2xx status: only a strictly decoded
// error body of the broker may say that nothing was sent to Bitbucket or that
// Bitbucket refused the token; anything else may have spent it.
RequestError refreshRefusal(int status, const httpx::Response& response) {
  // Starts from the most cautious answer, an unknown outcome. The branches below may only improve
  // on it when status and body agree.
  RequestError e = requestError("refresh_failed", kOutcomeUnknown, status);
  oauthwire::WireError body;
  if (!oauthprotocol::StrictDecode(response.body, body)) return e;
  if (lowerHex32(body.correlation_id)) e.CorrelationID = body.correlation_id;
  // The range check comes before the narrowing cast, and it also leaves UpstreamStatus unset when
  // the body reports 0.
  if (body.upstream_status >= 100 && body.upstream_status <= 599) {
    e.UpstreamStatus = static_cast<int>(body.upstream_status);
  }
  // An upstream status of 0 is required as well, since any other would contradict the claim that
  // nothing was sent on. This is the one refusal that Refresh may try again.
  if (status == 429 && body.code == "rate_limited" && body.outcome == kOutcomeNotSent &&
      body.upstream_status == 0) {
    e.Code = "rate_limited";
    e.Outcome = std::string(kOutcomeNotSent);
    e.Retryable = true;
    e.RetryAfter = kDefaultRetryPause;
    if (auto after = retryAfterSeconds(response.headers)) e.RetryAfter = *after;
    return e;
  }
  // An invalid_grant with upstream status 400 counts as a confirmed refusal. With upstream status
  // 500 the same body keeps refresh_failed and the unknown outcome, though the 500 is still
  // recorded.
  if (status == 502 && body.outcome == kOutcomeConfirmedRejected &&
      (body.upstream_status == 400 || body.upstream_status == 401 || body.upstream_status == 403) &&
      (body.code == "invalid_grant" || body.code == "invalid_client" ||
       body.code == "invalid_scope")) {
    e.Code = body.code;
    e.Outcome = std::string(kOutcomeConfirmedRejected);
  }
  return e;
}

// Gives the fixed text for a refusal outside the refresh path; the broker's body is not quoted to
// the user.
std::string_view refusalText(int status) {
  switch (status) {
    case 403:
      return "Bitbucket authorization was declined";
    case 410:
      return "OAuth login expired or was already consumed; sign in again";
    case 429:
      return "OAuth service is rate limited; wait briefly, then sign in again";
    default:
      return "OAuth service rejected the request; sign in again";
  }
}

// Query unescaping: "+" is a space, "%XX" a byte; a bad escape is an error.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text, so a trailing "%2" is refused. "%2F" becomes 2 * 16
      // + 15 = 47, the slash.
      if (i + 2 >= s.size() || hex::Value(s[i + 1]) < 0 || hex::Value(s[i + 2]) < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(hex::Value(s[i + 1]) * 16 + hex::Value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of each name, as a lenient query reader sees it: pairs that
// hold a ";" or a bad escape are skipped.
std::map<std::string, std::string, std::less<>> firstQueryValues(std::string_view raw) {
  std::map<std::string, std::string, std::less<>> out;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // The last pair has no "&" after it, so the removal is capped at what is left. For "a=1&b=2"
    // the first round removes 4 characters and the second 3, not 4.
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Without a "=", eq is npos and the whole pair becomes the name, with an empty value.
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    // try_emplace leaves an existing entry alone, so "state=x&state=y" yields x.
    out.try_emplace(std::move(*key), std::move(*value));
  }
  return out;
}

// Decides whether the broker's URL may be opened in the browser. It must be an https address at
// Bitbucket's own authorize path, and its query must name the discovered client and callback and
// carry this login's id as state.
bool validAuthorization(const oauthwire::AuthorizeResponse& answer,
                        const oauthwire::Discovery& discovery) {
  auto u = security::ParseURL(answer.authorization_url);
  if (!u || u->scheme != "https" || !u->has_authority || u->has_userinfo || u->has_fragment ||
      u->host != config::kBitbucketWebHost || u->path != kBitbucketAuthorizePath) {
    return false;
  }
  auto query = firstQueryValues(u->raw_query);
  auto is = [&](std::string_view name, std::string_view want) {
    auto it = query.find(name);
    return it != query.end() && it->second == want;
  };
  if (!is("client_id", discovery.client_id) || !is("redirect_uri", discovery.callback_url) ||
      !is("state", answer.login_id) || !is("response_type", "code")) {
    return false;
  }
  // These bounds also shape the polling loop in Login: the interval is never 0, which would poll
  // without a pause, and the wait lasts at most 300 seconds.
  return oauthwire::ValidNonce(answer.login_id) && answer.interval >= 1 && answer.interval <= 10 &&
         answer.expires_in >= 1 && answer.expires_in <= 300;
}

}  // namespace

Status wait(const Context& ctx, std::chrono::milliseconds d) {
  // Context::SleepFor waits on the context's own wake-up, so nothing outlives the call.
  return ctx.SleepFor(d);
}

// Requires both tokens, the bearer type in any letter case, and a lifetime from 1 second to
// kMaxTokenLifetime. Login passes this error on, while Refresh replaces it with one that states
// the outcome.
Result<oauthwire::Token> checkedToken(const oauthwire::Token& token) {
  if (token.access_token.empty() || token.refresh_token.empty() ||
      !ascii::EqualFold(token.token_type, "bearer") || token.expires_in < 1 ||
      token.expires_in > kMaxTokenLifetime) {
    return Fail("OAuth service returned an invalid token; sign in again");
  }
  return token;
}

Result<Client> Client::New(std::string_view origin) {
  return New(origin, ClientOptions{});
}

Result<Client> Client::New(std::string_view origin, ClientOptions options) {
  // The canonical form matters later: request appends paths to it directly, and Discovery compares
  // the callback address with it as text.
  auto canonical = oauthwire::Origin(origin);
  if (!canonical) return Fail(canonical.error());
  Client c;
  c.origin_ = std::move(*canonical);
  // Held through a shared pointer to const, so copies of a Client use the same HTTP client.
  c.http_ = std::make_shared<const httpx::Client>(httpx::ClientOptions{std::move(options.env)});
  c.pause_ = std::move(options.pause);
  c.now_ = std::move(options.now);
  c.login_limit_ = options.login_limit;
  c.request_limit_ = options.request_limit;
  return c;
}

Status Client::pauseFor(const Context& ctx, std::chrono::milliseconds d) const {
  // An empty pause function falls back to a wait that the context can interrupt; now() treats an
  // empty clock the same way.
  return pause_ ? pause_(ctx, d) : wait(ctx, d);
}

Context::Clock::time_point Client::now() const {
  return now_ ? now_() : Context::Clock::now();
}

// Sends one request and returns its 2xx status, with the body handed to decode. Only the refresh
// path gets the detailed refusal and decoding errors; other paths get short texts meant for the
// user.
Result<int> Client::request(const Context& ctx, std::string_view method, std::string_view path,
                            const std::optional<std::string>& body_json,
                            const std::function<Status(std::string_view)>& decode) const {
  const bool refresh = path == kRefreshPath;
  // Tested before anything is built or sent, so "not sent" is certain here.
  if (ctx.Done()) return Fail(requestError("request_canceled", kOutcomeNotSent).ToError());

  httpx::Request req;
  req.method = std::string(method);
  req.url = origin_ + std::string(path);
  req.headers.Add("Accept", "application/json");
  if (body_json) {
    req.headers.Add("Content-Type", "application/json");
    req.body = *body_json;
  }
  req.timeout = request_limit_;
  req.max_body_bytes = kMaxAnswerBytes;
  req.max_header_bytes = oauthwire::kMaxResponseHeaderBytes;
  req.proxy = httpx::ProxyMode::kEnvironment;
  // Must be attached before Do runs, because the returned function is asked afterwards whether a
  // connection was ever made.
  auto never_connected = oauthwire::TraceConnection(req);

  auto sent = http_->Do(ctx, req);
  if (!sent) {
    const auto* transport = httpx::AsTransportError(sent.error());
    if (transport != nullptr && transport->Kind() == httpx::TransportErrorKind::kInvalidRequest) {
      return Fail("invalid OAuth request");
    }
    // Without a connection the broker cannot have seen the request, so repeating it cannot spend a
    // refresh token twice. This has to be tested before the branches that report an unknown
    // outcome.
    if (never_connected()) {
      RequestError e = requestError("connection_unavailable", kOutcomeNotSent);
      e.Retryable = true;
      e.RetryAfter = kDefaultRetryPause;
      return Fail(e.ToError());
    }
    if (transport != nullptr && httpx::AfterResponseHead(sent.error())) {
      // The broker answered and the body broke off, as with an answer over the cap.
      return Fail(requestError("response_unreadable", kOutcomeUnknown, transport->ResponseStatus())
                      .ToError());
    }
    // Lost before any answer: the request may still have reached the broker.
    return Fail(requestError("refresh_failed", kOutcomeUnknown).ToError());
  }
  const httpx::Response& response = *sent;
  const int status = response.status;
  // Comes before the status check, so a body that was cut off is not decoded, even with a 200.
  if (response.body_over_cap) {
    return Fail(requestError("response_unreadable", kOutcomeUnknown, status).ToError());
  }
  if (status >= 200 && status <= 299) {
    // A 202 goes back undecoded. Login reads it as "not approved yet"; in Refresh the token stays
    // empty and then fails checkedToken.
    if (status == 202 || !decode) return status;
    if (Status s = decode(response.body); !s) {
      // A 2xx answer suggests the broker handled the refresh, so an unreadable body leaves the old
      // token's fate unknown.
      if (refresh) return Fail(requestError("response_invalid", kOutcomeUnknown, status).ToError());
      return Fail("invalid OAuth service response; sign in again");
    }
    return status;
  }
  if (!refresh) return Fail(plain(refusalText(status)));
  return Fail(refreshRefusal(status, response).ToError());
}

Result<oauthwire::Discovery> Client::Discovery(const Context& ctx) const {
  oauthwire::Discovery d;
  auto status = request(ctx, "GET", kDiscoveryPath, std::nullopt,
                        [&d](std::string_view raw) { return decodeLenient(raw, d); });
  if (!status) return Fail(status.error());
  // The callback must equal this origin plus the fixed path, character for character, so a
  // configuration for another host is refused.
  if (d.protocol_version != oauthwire::kProtocol || d.client_id.empty() ||
      d.callback_url != origin_ + std::string(kBrokerCallbackPath)) {
    return Fail("unsupported OAuth service configuration");
  }
  return d;
}

Result<oauthwire::Token> Client::Login(const Context& parent, const OpenURL& open) const {
  // One time limit covers the whole login, including discovery, the wait for the user and the
  // pauses.
  const Context ctx = parent.WithTimeout(login_limit_);
  // A failure of a request once the login's context has ended is the end of
  // the context itself, so an interrupt or the time limit stays visible.
  auto ended = [&ctx](Error err) { return ctx.Done() ? ctx.Err() : std::move(err); };

  auto discovery = Discovery(ctx);
  if (!discovery) return Fail(ended(discovery.error()));

  auto verifier = oauthwire::NewNonce();
  if (!verifier) return Fail(verifier.error());

  // Only the challenge derived from the verifier is sent now. The verifier itself follows with the
  // token polls, which ties them to this authorization (PKCE).
  oauthwire::AuthorizeRequest authorize{oauthwire::Challenge(*verifier)};
  oauthwire::AuthorizeResponse answer;
  auto started = request(ctx, "POST", kAuthorizePath, json::EncodeText(authorize),
                         [&answer](std::string_view raw) { return decodeLenient(raw, answer); });
  if (!started) return Fail(ended(started.error()));
  if (!validAuthorization(answer, *discovery)) {
    return Fail("OAuth service returned an invalid authorization URL");
  }
  if (!open) return Fail("browser authorization callback is required");
  if (Status s = open(answer.authorization_url); !s) return Fail(s.error());

  const auto expiry = now() + std::chrono::seconds(answer.expires_in);
  const std::chrono::milliseconds interval = std::chrono::seconds(answer.interval);
  // Encoded once, since each poll sends the same login id and verifier.
  const std::string poll = json::EncodeText(oauthwire::TokenRequest{answer.login_id, *verifier});
  while (true) {
    oauthwire::Token token;
    auto status = request(ctx, "POST", kTokenPath, poll,
                          [&token](std::string_view raw) { return decodeLenient(raw, token); });
    if (!status) return Fail(ended(status.error()));
    // 200 carries the token and 202 means keep waiting; any other 2xx status ends the login.
    if (*status == 200) return checkedToken(token);
    if (*status != 202) return Fail("unexpected OAuth token response");

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(expiry - now());
    // When no full interval is left, the rest is waited out and the login ends without another
    // poll. With an interval of 5 s and 12 s left, leaving request time aside, it pauses 5, polls
    // at 7, pauses 5, polls at 2, waits 2 and fails. The max guards against an expiry that has
    // already passed.
    if (left <= interval) {
      if (Status s = pauseFor(ctx, std::max(left, std::chrono::milliseconds(0))); !s) {
        return Fail(ctx.Done() ? ctx.Err() : s.error());
      }
      return Fail("OAuth login expired; sign in again");
    }
    if (Status s = pauseFor(ctx, interval); !s) return Fail(ctx.Done() ? ctx.Err() : s.error());
  }
}

// Returns a checked token or an error. After an unknown outcome it does not try again, since the
// refresh token may already be spent.
Result<oauthwire::Token> Client::Refresh(const Context& ctx, std::string_view refresh_token) const {
  if (refresh_token.empty()) return Fail("refresh token is missing");
  const std::string body = json::EncodeText(oauthwire::RefreshRequest{std::string(refresh_token)});
  for (int attempt = 1;; ++attempt) {
    oauthwire::Token token;
    auto status = request(ctx, "POST", kRefreshPath, body,
                          [&token](std::string_view raw) { return decodeLenient(raw, token); });
    if (!status) {
      const RequestError* e = AsRequestError(status.error());
      // All conditions must hold for another round, and attempt starts at 1, so at most
      // kMaxRefreshAttempts requests are made.
      if (e != nullptr && e->Retryable && e->Outcome == kOutcomeNotSent &&
          attempt < kMaxRefreshAttempts) {
        // If the pause is interrupted, the caller gets the request's own error, which still says
        // that nothing was sent.
        if (Status s = pauseFor(ctx, e->RetryAfter); !s) return Fail(status.error());
        continue;
      }
      return Fail(status.error());
    }
    auto checked = checkedToken(token);
    // The broker did answer, so an incomplete token is reported with an unknown outcome and not
    // retried.
    if (!checked) {
      return Fail(requestError("response_invalid", kOutcomeUnknown, *status).ToError());
    }
    return checked;
  }
}

}  // namespace quinda::oauthclient
