/*
 * Makes a token request and sorts the result into a token or an error record that says what became
 * of the grant: not sent, refused for certain, or unknown and perhaps spent. exchange creates the
 * HTTP client and runs exchangeWithClient once, or through retryUnsentRefresh for a refresh token.
 * exchangeWithClient checks its input, builds and sends the request, then hands a failed send, a
 * 2xx answer or another status to the function that judges it. The retry loop reads only the
 * outcome and the Retryable flag of that record, so these two decide whether a grant is sent
 * again.
 */
#include "internal/auth/oauth_exchange.hpp"

#include <memory>
#include <utility>

#include "internal/auth/oauth_text.hpp"
#include "internal/base/ascii.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/hex.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/oauthwire/limits.hpp"
#include "internal/oauthwire/trace.hpp"

namespace quinda::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotSent = clierr::OutcomeNotSent;
constexpr std::string_view kUnknown = clierr::OutcomeUnknown;

clierr::Record exchangeRecord(std::string code, std::string message, int exit_code,
                              std::string_view outcome, quinda::Error cause = {}) {
  auto r = clierr::Wrap(std::move(code), std::move(message), exit_code, std::move(cause));
  r->Outcome = std::string(outcome);
  return r;
}

// An outcome-unknown record that also names what Bitbucket answered.
quinda::Error answeredUnknown(std::string code, std::string message, int status,
                              const httpx::Headers& headers) {
  auto r = exchangeRecord(std::move(code), std::move(message), 10, kUnknown);
  r->HTTPStatus = status;
  r->TraceID = oauthTraceID(headers);
  r->Reconciliation = {std::string(kOAuthReconciliation)};
  return clierr::ToError(std::move(r));
}

bool unreservedQueryByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A space becomes "+" and a literal "+" is percent-escaped, which keeps the two apart: "a b&c"
// gives "a+b%26c". c is unsigned so that bytes outside ASCII reach AppendPercentEscape as 128 to
// 255, not as negative numbers.
void appendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (unreservedQueryByte(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      hex::AppendPercentEscape(out, c);
    }
  }
}

bool traceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool errorCodeChar(char c) {
  return traceChar(c);
}

}  // namespace

// A name is repeated for each of its values, and one without values leaves no trace: a with 1 and
// 2 and b with "x y" give "a=1&a=2&b=x+y".
std::string encodeOAuthForm(const OAuthForm& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    for (const auto& value : values) {
      // out is non-empty from the first pair on, even if name and value are empty, because "=" is
      // always written.
      if (!out.empty()) out += '&';
      appendQueryEscaped(out, name);
      out += '=';
      appendQueryEscaped(out, value);
    }
  }
  return out;
}

std::string oauthTraceID(const httpx::Headers& headers) {
  auto id = headers.Get("Atl-Traceid");
  // An unusable header is dropped whole, never trimmed, so a recorded ID is exactly the one
  // received.
  if (!id || id->size() < 8 || id->size() > 128) return "";
  for (char c : *id) {
    if (!traceChar(c)) return "";
  }
  return *id;
}

bool validOAuthToken(std::string_view text) {
  if (text.empty() || text.size() > kMaxOAuthTokenBytes) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = decodeRune(text, i, c);
    // Stopping here also keeps the loop finite: with n at 0, i would never move on.
    if (n == 0) return false;  // invalid UTF-8 reads as U+FFFD
    // An ordinary space lies outside both control ranges and is left to isUnicodeSpace. U+FFFD is
    // refused even where the text holds it as valid UTF-8.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD || isUnicodeSpace(c)) return false;
    i += n;
  }
  return true;
}

// Reduces the server's error to one of six fixed results, the empty string included, so that no
// free text from the body is handed on.
std::string sanitizeOAuthErrorCode(std::string_view body) {
  std::map<std::string, json::Value> members;
  if (!oauthprotocol::StrictDecode(body, members)) return "";
  auto it = members.find("error");
  if (it == members.end()) return "";
  std::string code;
  // A null member leaves code empty, and an empty code passes the checks below and ends as
  // "other_rejected"; a number, array or object gives "" here. refusedExchangeError treats both
  // results alike, as an unknown outcome.
  if (it->second.IsString()) {
    code = it->second.Str();
  } else if (!it->second.IsNull()) {
    return "";
  }
  if (code.size() > 64) return "";
  for (char c : code) {
    if (!errorCodeChar(c)) return "";
  }
  if (code == "invalid_grant" || code == "invalid_scope" || code == "invalid_client" ||
      code == "temporarily_unavailable") {
    return code;
  }
  return "other_rejected";
}

quinda::Error oauthOutcomeUnknown(std::string code, std::string message, quinda::Error cause) {
  auto r = exchangeRecord(std::move(code), std::move(message), 10, kUnknown, std::move(cause));
  r->Reconciliation = {std::string(kOAuthReconciliation)};
  return clierr::ToError(std::move(r));
}

namespace {

// Refuses, before anything is sent, an exchange Quinda would not make.
Status checkExchangeRequest(const httpx::Client* client, std::string_view token_url,
                            std::string_view client_id) {
  if (client_id.empty()) {
    return clierr::Fail(
        exchangeRecord("oauth_client_required", "OAuth client ID is required", 2, kNotSent));
  }
  // The whole string must match, so the grant and the client secret go to this one endpoint; even
  // an added trailing slash is refused.
  if (token_url != config::kBitbucketOAuthTokenURL) {
    return clierr::Fail(exchangeRecord(
        "oauth_url_invalid", "direct OAuth requires Quinda's exact Bitbucket OAuth endpoints", 2,
        kNotSent));
  }
  if (client == nullptr) {
    return clierr::Fail(
        exchangeRecord("oauth_client_invalid", "OAuth HTTP client is required", 2, kNotSent));
  }
  return {};
}

// The token request: the form, the client's credentials and the limits of the answer.
httpx::Request tokenExchangeRequest(std::string_view token_url, std::string_view client_id,
                                    std::string_view client_secret, OAuthForm form) {
  // A public client names itself in the body; a confidential one only in the
  // Authorization header.
  if (client_secret.empty()) form["client_id"].emplace_back(client_id);
  httpx::Request req;
  req.method = "POST";
  req.url = std::string(token_url);
  req.body = encodeOAuthForm(form);
  if (!client_secret.empty()) {
    // For client "app" with secret "s3" the pair is "app:s3" and the header value "Basic
    // YXBwOnMz".
    std::string pair = std::string(client_id) + ":" + std::string(client_secret);
    req.headers.Add("Authorization", "Basic " + base64::StdEncode(pair));
  }
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Add("Accept", "application/json");
  req.timeout = kTokenRequestLimit;
  req.max_body_bytes = kMaxTokenAnswerBytes;
  req.max_header_bytes = oauthwire::kMaxResponseHeaderBytes;
  req.proxy = httpx::ProxyMode::kEnvironment;
  return req;
}

// What a send that brought back no whole answer tells of the grant: never sent, or perhaps spent.
quinda::Error unansweredExchangeError(const quinda::Error& error,
                                      const std::function<bool()>& never_connected) {
  // The order matters: the cases the error itself settles come first, and the connection is asked
  // about only when the error does not tell whether the request went out.
  const auto* transport = httpx::AsTransportError(error);
  if (transport != nullptr && transport->Kind() == httpx::TransportErrorKind::kInvalidRequest) {
    return clierr::ToError(exchangeRecord("oauth_request_invalid",
                                          "OAuth token request could not be constructed", 2,
                                          kNotSent, error));
  }
  if (transport != nullptr && httpx::AfterResponseHead(error)) {
    // Bitbucket answered and its body broke off: the grant may be spent.
    return answeredUnknown("oauth_exchange_response_unknown",
                           "Bitbucket answered the OAuth token exchange, but Quinda could "
                           "not read the result; reauthorization is required",
                           transport->ResponseStatus(), transport->ResponseHeaders());
  }
  // No connection was made, so the grant is still unused. Not sent together with Retryable is the
  // one combination that retryUnsentRefresh repeats.
  if (never_connected()) {
    auto r = exchangeRecord("oauth_refresh_unavailable",
                            "OAuth request was not sent; retry when the connection is available", 7,
                            kNotSent);
    r->Retryable = true;
    return clierr::ToError(std::move(r));
  }
  // Everything else, such as a connection lost while waiting for the answer, may have come after
  // the endpoint used the grant, so it is not marked for a retry.
  return oauthOutcomeUnknown("oauth_exchange_outcome_unknown",
                             "OAuth token exchange may have reached Bitbucket; "
                             "reauthorization is required before retrying",
                             error);
}

// The token of a 2xx answer, whole and well formed, or why the grant's fate is unknown.
Result<tokenResponse> acceptedExchangeToken(const httpx::Response& response,
                                            bool require_refresh_token) {
  tokenResponse token;
  // A 2xx status is taken to mean that the grant has been used. A body that cannot be decoded
  // therefore counts as outcome unknown, not as a refusal.
  if (!oauthprotocol::StrictDecode(response.body, token)) {
    return Fail(answeredUnknown("oauth_exchange_response_invalid",
                                "Bitbucket accepted the OAuth token exchange but returned an "
                                "invalid response; reauthorization is required",
                                response.status, response.headers));
  }
  // The defaults of tokenResponse, empty strings and 0, fail these checks, so an answer without
  // access token, lifetime or type is refused. "Bearer" and "bearer" both pass. Without
  // require_refresh_token the refresh token is returned unchecked.
  if (!validOAuthToken(token.access_token) ||
      (require_refresh_token && !validOAuthToken(token.refresh_token)) || token.expires_in < 1 ||
      token.expires_in > kMaxOAuthTokenLifetime || !ascii::EqualFold(token.token_type, "bearer")) {
    return Fail(answeredUnknown("oauth_response_incomplete",
                                "Bitbucket accepted the OAuth token exchange but omitted "
                                "required token metadata; reauthorization is required",
                                response.status, response.headers));
  }
  return token;
}

// A refusal Bitbucket confirmed by its status and error code, or else an unknown outcome.
quinda::Error refusedExchangeError(const httpx::Response& response) {
  const int status = response.status;
  const std::string code = sanitizeOAuthErrorCode(response.body);
  const bool refusal_status = status == 400 || status == 401 || status == 403;
  // Status and code must agree: 400 with invalid_grant is a confirmed refusal, while 503 with
  // invalid_grant or 400 with temporarily_unavailable falls through to unknown.
  if (refusal_status &&
      (code == "invalid_grant" || code == "invalid_client" || code == "invalid_scope")) {
    auto r =
        exchangeRecord("oauth_exchange_rejected",
                       code == "invalid_client"
                           ? "OAuth application authentication was rejected; ask the OAuth service "
                             "operator to repair its configuration"
                           : "OAuth token exchange was rejected; sign in again",
                       3, clierr::OutcomeConfirmedRejected);
    r->HTTPStatus = status;
    // Rebuilt from the reduced code; the body itself is not copied into the record.
    json::Value upstream = json::Value::MakeObject();
    upstream.Set("error", json::Value::String(code));
    r->Upstream = std::move(upstream);
    r->TraceID = oauthTraceID(response.headers);
    return clierr::ToError(std::move(r));
  }
  return answeredUnknown(
      "oauth_exchange_outcome_unknown",
      "OAuth exchange returned an unclassified failure; sign in again before retrying", status,
      response.headers);
}

}  // namespace

Result<tokenResponse> exchangeWithClient(const Context& ctx, const httpx::Client* client,
                                         std::string_view token_url, std::string_view client_id,
                                         std::string_view client_secret, const OAuthForm& form,
                                         bool require_refresh_token) {
  if (Status ok = checkExchangeRequest(client, token_url, client_id); !ok) {
    return Fail(ok.error());
  }
  // Once Do has begun, a canceled request can no longer be assumed unsent; unansweredExchangeError
  // decides then.
  if (ctx.Done()) {
    return clierr::Fail(exchangeRecord("oauth_refresh_canceled",
                                       "OAuth request was canceled before sending", 3, kNotSent,
                                       ctx.Err()));
  }
  // The form is passed by value, so a client_id added for a public client stays out of the
  // caller's form. exchange sends the same form on every attempt, and a shared one would gain
  // another client_id each time.
  httpx::Request req = tokenExchangeRequest(token_url, client_id, client_secret, form);
  // Has to be set up before Do, since it follows the connection of this very request; the result
  // is asked for only after a failed send.
  auto never_connected = oauthwire::TraceConnection(req);
  auto sent = client->Do(ctx, req);
  if (!sent) return Fail(unansweredExchangeError(sent.error(), never_connected));
  const httpx::Response& response = *sent;
  // Comes before the status check, so a body over the cap is never decoded. Even a 400 of that
  // size is unknown, not refused.
  if (response.body_over_cap) {
    return Fail(answeredUnknown("oauth_exchange_response_too_large",
                                "Bitbucket's OAuth token response exceeded Quinda's safe limit; "
                                "reauthorization is required",
                                response.status, response.headers));
  }
  if (response.status >= 200 && response.status <= 299) {
    return acceptedExchangeToken(response, require_refresh_token);
  }
  return Fail(refusedExchangeError(response));
}

Result<tokenResponse> retryUnsentRefresh(const Context& ctx, const RefreshSender& send,
                                         Sleeper& sleeper) {
  constexpr int kAttempts = 3;
  // At most three sends with two pauses between them, so up to 4 seconds are spent asleep.
  for (int attempt = 1;; ++attempt) {
    auto answer = send();
    if (answer) return answer;
    const clierr::Error* first = clierr::Find(answer.error());
    // An error without a record is not repeated, as nothing shows that the token is unused. On the
    // third attempt the error goes back at once, without another pause.
    if (first == nullptr || first->Outcome != kNotSent || !first->Retryable ||
        attempt == kAttempts) {
      return answer;
    }
    // The send's error is returned, not the pause's, so the caller still learns that the refresh
    // token was not sent.
    if (Status s = sleeper.Sleep(ctx, 2000ms); !s) return Fail(answer.error());
  }
}

Result<tokenResponse> exchange(const Context& ctx, std::string_view token_url,
                               std::string_view client_id, std::string_view client_secret,
                               const OAuthForm& form, bool require_refresh_token,
                               const ExchangeEnvironment& environment) {
  const httpx::Client client(httpx::ClientOptions{environment.env});
  // Captures by reference, which holds because every call happens before exchange returns. All
  // attempts share the one client above.
  auto once = [&] {
    return exchangeWithClient(ctx, &client, token_url, client_id, client_secret, form,
                              require_refresh_token);
  };
  auto grant = form.find("grant_type");
  // The conditions must stay in this order, since front() on an empty list is undefined. Only the
  // first value decides.
  if (grant != form.end() && !grant->second.empty() && grant->second.front() == "refresh_token") {
    Sleeper& sleeper = environment.sleeper != nullptr ? *environment.sleeper : RealSleeper();
    return retryUnsentRefresh(ctx, once, sleeper);
  }
  return once();
}

}  // namespace quinda::auth
