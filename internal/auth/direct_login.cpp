/*
 * Signs a person in with direct OAuth: an authorization code flow with PKCE that ends at a
 * callback server on the local machine. OAuthLogin runs it in a fixed order: settle the client and
 * the endpoints, open the listener, offer the authorization address, wait for the code, exchange
 * it for tokens, and check whom the token belongs to. The callback server and the waiting login
 * share two slots and a cancellable context, and a write to either slot ends the wait. The
 * credential is handed back to the caller, not stored here.
 */
#include "internal/auth/direct_login.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/auth/browser_opener.hpp"
#include "internal/auth/oauth_callback.hpp"
#include "internal/auth/oauth_exchange.hpp"
#include "internal/auth/oauth_text.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/secure.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/oauthwire/pkce.hpp"

namespace quinda::auth {
namespace {

// The build's default OAuth client ids per policy; none in this build, so a
// client id comes from the command line or the environment.
constexpr std::string_view kDefaultReadOnlyClientID = "";
constexpr std::string_view kDefaultReviewWriteClientID = "";
constexpr std::string_view kDefaultAutomationClientID = "";

// Unicode White_Space, like the other OAuth text checks, not the ASCII set of
// ascii::TrimSpace: a pasted client id keeps no invisible space around it.
std::string_view trimSpace(std::string_view s) {
  // Goes by whole characters, since a Unicode space can take several bytes: U+00A0 is C2 A0.
  while (!s.empty()) {
    char32_t c;
    std::size_t n = decodeRune(s, 0, c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to where the last character begins. For "id" followed by
    // C2 A0, start moves from index 3 to index 2, and both bytes are then dropped.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t n = decodeRune(s, start, c);
    // When the decoded length does not match the bytes up to the end, the tail is not one
    // well-formed character and is kept.
    if (n != s.size() - start || !isUnicodeSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Adds an outcome to a coded error, which Wrap itself does not take. Callers that have nothing to
// say about it leave it empty, as the timeout does.
quinda::Error loginError(std::string code, std::string message, int exit_code,
                         std::string_view outcome = {}, quinda::Error cause = {}) {
  auto r = clierr::Wrap(std::move(code), std::move(message), exit_code, std::move(cause));
  r->Outcome = std::string(outcome);
  return clierr::ToError(std::move(r));
}

OAuthLoginResult failure(quinda::Error err) {
  OAuthLoginResult r;
  r.error = std::move(err);
  return r;
}

// Falls back to the system clock when none is given, and drops fractions of a second.
std::int64_t unixNow(WallClock* clock) {
  WallClock& c = clock != nullptr ? *clock : SystemWallClock();
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

}  // namespace

// The first non-empty answer wins: the flag, then the environment, then the policy's default. A
// value made up of spaces counts as empty and falls through to the next source. An unknown policy
// gives an empty string, which checkDirectLoginClient later refuses.
std::string ResolveOAuthClientID(std::string_view flag_value, std::string_view policy,
                                 const httpx::Environment& env) {
  if (auto v = trimSpace(flag_value); !v.empty()) return std::string(v);
  if (env) {
    if (auto value = env("QUINDA_OAUTH_CLIENT_ID")) {
      if (auto v = trimSpace(*value); !v.empty()) return std::string(v);
    }
  }
  if (policy.empty() || policy == "read-only")
    return std::string(trimSpace(kDefaultReadOnlyClientID));
  if (policy == "review-write") return std::string(trimSpace(kDefaultReviewWriteClientID));
  if (policy == "automation") return std::string(trimSpace(kDefaultAutomationClientID));
  return "";
}

// An empty argument stands for the built-in address, and any other must equal it exactly; even an
// added trailing slash is refused. OAuthLogin passes the client secret along with the token
// address returned here, so this check has to come before the exchange.
Result<std::pair<std::string, std::string>> NormalizeDirectOAuthEndpoints(
    std::string_view authorize_url, std::string_view token_url) {
  std::string authorize(authorize_url.empty() ? config::kBitbucketOAuthAuthorizeURL
                                              : authorize_url);
  std::string token(token_url.empty() ? config::kBitbucketOAuthTokenURL : token_url);
  if (authorize != config::kBitbucketOAuthAuthorizeURL ||
      token != config::kBitbucketOAuthTokenURL) {
    return Fail(loginError("oauth_url_invalid",
                           "direct OAuth requires Quinda's exact Bitbucket OAuth endpoints", 2,
                           clierr::OutcomeNotSent));
  }
  return std::make_pair(std::move(authorize), std::move(token));
}

// The argument counts random bytes, not characters. Base64 turns 3 bytes into 4 characters, so the
// 48 bytes asked for the verifier become 64 characters.
Result<std::string> randomURLSafe(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!secure::RandomBytes(raw.data(), raw.size())) {
    return Fail("cryptographic random source failed");
  }
  return base64::UrlEncode(raw);
}

// The message says that nothing was saved, so this fits only where no credential has been stored
// yet.
quinda::Error OAuthLoginCanceled(quinda::Error cause) {
  return loginError("oauth_login_canceled",
                    "OAuth sign-in was canceled before the authorization finished; nothing was "
                    "saved",
                    130, {}, std::move(cause));
}

namespace {

// Direct OAuth needs a client id, from a flag, the environment or the build, and the private
// consumer's secret.
Status checkDirectLoginClient(const std::string& client_id, std::string_view client_secret,
                              const std::string& policy) {
  if (client_id.empty()) {
    return Fail(loginError("oauth_client_not_configured",
                           "this build has no default Quinda OAuth client for policy " + policy +
                               "; use a supported official tier or the advanced --oauth-client-id "
                               "option",
                           2));
  }
  if (client_secret.empty()) {
    return Fail(loginError("oauth_private_consumer_required",
                           "direct OAuth requires a private consumer secret; official and "
                           "organization OAuth use the broker protocol",
                           2, clierr::OutcomeNotSent));
  }
  return {};
}

Result<std::unique_ptr<CallbackServer>> listenDirectCallback() {
  // The port is fixed, so a second login on the same machine fails here and does not move to
  // another port.
  auto server = CallbackServer::Listen(kCallbackPort);
  if (!server) {
    return Fail(loginError("oauth_callback_unavailable",
                           "Quinda could not open its local OAuth callback on 127.0.0.1:53682; "
                           "close any other Quinda login and retry",
                           6, {}, server.error()));
  }
  return std::move(*server);
}

// The wait for the browser's return: its deadline, and a wake when the callback answers or its
// server fails.
struct directCallbackWait {
  // Ends at the time limit or with the caller's context, and its error tells the two apart.
  Context deadline;
  // A child of deadline that is canceled when a slot is written. Canceling only the child leaves
  // deadline usable for the token exchange that follows.
  Context wake;
  std::shared_ptr<OneSlot<oauthCallbackResult>> results;
  std::shared_ptr<OneSlot<quinda::Error>> failures;
};

directCallbackWait startDirectCallback(const Context& ctx, CallbackServer& callback,
                                       const std::string& state) {
  const Context deadline = ctx.WithTimeout(kCallbackWaitLimit);
  // Woken when either queue is written, so the wait needs no polling.
  const Context wake = deadline.WithCancel();
  // Each slot's function holds its own copy of wake, and the server's handlers hold the slots, so
  // all of them stay valid after this function returns. They must exist before Start, because a
  // request may arrive at once.
  auto results = std::make_shared<OneSlot<oauthCallbackResult>>([wake] { wake.Cancel(); });
  auto failures = std::make_shared<OneSlot<quinda::Error>>([wake] { wake.Cancel(); });
  auto used = std::make_shared<std::atomic<bool>>(false);
  callback.Start(newOAuthCallbackHandler(used, state, results),
                 [failures](quinda::Error err) { failures->Put(std::move(err)); });
  return {deadline, wake, std::move(results), std::move(failures)};
}

// Only the challenge goes into the address. The verifier it was made from is kept back for the
// token exchange, which lets the token server see that both requests come from the same login.
std::string authorizationAddress(const std::string& authorize_url, const std::string& client_id,
                                 const std::string& challenge, const std::string& state) {
  OAuthForm query = {
      {"client_id", {client_id}},          {"code_challenge", {challenge}},
      {"code_challenge_method", {"S256"}}, {"redirect_uri", {std::string(kRedirectURI)}},
      {"response_type", {"code"}},         {"state", {state}}};
  return authorize_url + "?" + encodeOAuthForm(query);
}

// Prints the address and, when asked, opens it in a browser.
void offerAuthorizationAddress(const OAuthLoginOptions& options,
                               const LoginEnvironment& environment, const std::string& address) {
  if (options.Output != nullptr) {
    *options.Output << "Open this URL to authorize Quinda: " << address << "\n";
    // The login blocks on the browser next, so text still in the buffer would leave the person
    // without an address to open.
    options.Output->flush();
  }
  if (options.OpenBrowser) {
    // A browser that does not start changes nothing: the printed address remains the way in.
    const URLOpener& open = environment.open_url;
    [[maybe_unused]] Status opened = open ? open(address) : openURL(address);
  }
}

// The authorization code the browser brought back; the callback is shut down on every way out.
Result<std::string> awaitDirectCallbackCode(const directCallbackWait& wait,
                                            CallbackServer& callback) {
  // One second longer than the limit on deadline, so the context normally ends first and has an
  // error to report below.
  wait.wake.WaitDone(kCallbackWaitLimit + std::chrono::seconds(1));
  // A callback result goes before a server failure, and either goes before a timeout. A code that
  // came in still counts if the server stopped or the time ran out just after.
  std::optional<oauthCallbackResult> result = wait.results->Take();
  std::optional<quinda::Error> server_failure = result ? std::nullopt : wait.failures->Take();
  if (!result && server_failure) {
    callback.Shutdown();
    return Fail(loginError("oauth_callback_failed",
                           "Quinda's local OAuth callback stopped unexpectedly", 3, {},
                           *server_failure));
  }
  callback.Shutdown();
  if (!result) {
    // Neither slot was filled, so the deadline says why the wait ended: a cancellation by the
    // caller is reported as such, anything else as a timeout.
    Error ended = wait.deadline.Err();
    if (ended.Is(Canceled())) return Fail(OAuthLoginCanceled(ended));
    return Fail(loginError("oauth_timeout", "OAuth callback timed out", 8));
  }
  // The browser did come back, but with an error; its own text becomes the message.
  if (result->err) {
    return Fail(loginError("oauth_callback_invalid", result->err.Message(), 3, {}, result->err));
  }
  return std::move(result->code);
}

// Whom the new token signs in as, with scopes that its own metadata does not contradict.
Result<OAuthIdentity> verifiedDirectIdentity(const Context& ctx,
                                             const LoginEnvironment& environment,
                                             const tokenResponse& token,
                                             const std::string& policy) {
  IdentityOutcome probe =
      environment.probe ? environment.probe(ctx, token.access_token, policy)
                        : probeOAuthIdentityIn(environment.env, ctx, token.access_token, policy);
  // The token has already been issued by now. A failed check still ends the login, and the caller
  // gets the error without the credential.
  if (Status s = checkReceivedTokenIdentity(probe, token, "authorization",
                                            "oauth_post_exchange_verification_unknown");
      !s) {
    return Fail(s.error());
  }
  return std::move(probe.identity);
}

}  // namespace

OAuthLoginResult OAuthLogin(const Context& ctx, const OAuthLoginOptions& options,
                            const LoginEnvironment& environment) {
  // Settled once, so that the client id lookup, the error text and the identity check all see the
  // same policy.
  const std::string policy = options.Policy.empty() ? "read-only" : options.Policy;
  const std::string client_id = ResolveOAuthClientID(options.ClientID, policy, environment.env);
  // What can be refused without a listener or a browser is refused first: the client id, the
  // secret and then the endpoints.
  if (Status s = checkDirectLoginClient(client_id, options.ClientSecret, policy); !s) {
    return failure(s.error());
  }
  auto endpoints = NormalizeDirectOAuthEndpoints(options.AuthorizeURL, options.TokenURL);
  if (!endpoints) return failure(endpoints.error());
  const auto& [authorize_url, token_url] = *endpoints;

  // The server (and its listener) is closed on every way out by its owner.
  auto callback = listenDirectCallback();
  if (!callback) return failure(callback.error());
  // The state goes both into the address and to the callback handler, which ties the browser's
  // answer to this login. The verifier is used only for the challenge and the exchange.
  auto state = randomURLSafe(32);
  if (!state) return failure(state.error());
  auto verifier = randomURLSafe(48);
  if (!verifier) return failure(verifier.error());
  const std::string challenge = oauthwire::Challenge(*verifier);

  // The server has to be answering before the address is offered, or a quick browser could return
  // to nothing.
  const directCallbackWait wait = startDirectCallback(ctx, **callback, *state);
  offerAuthorizationAddress(options, environment,
                            authorizationAddress(authorize_url, client_id, challenge, *state));
  auto code = awaitDirectCallbackCode(wait, **callback);
  if (!code) return failure(code.error());

  // OAuth expects the redirect address to be the one sent in the authorization request, and the
  // verifier to be the one behind the challenge, so both reuse the earlier values.
  OAuthForm form = {{"grant_type", {"authorization_code"}},
                    {"code", {*code}},
                    {"redirect_uri", {std::string(kRedirectURI)}},
                    {"code_verifier", {*verifier}}};
  ExchangeEnvironment exchange_env;
  exchange_env.env = environment.env;
  // Runs under the deadline of the browser wait, so time spent signing in is taken from what the
  // exchange has left. The identity check after it goes by the caller's ctx and is not bound by
  // that limit.
  auto token =
      exchange(wait.deadline, token_url, client_id, options.ClientSecret, form, true, exchange_env);
  if (!token) return failure(token.error());
  auto identity = verifiedDirectIdentity(ctx, environment, *token, policy);
  if (!identity) return failure(identity.error());

  OAuthLoginResult out;
  out.credential.Type = "oauth";
  out.credential.AccessToken = token->access_token;
  out.credential.RefreshToken = token->refresh_token;
  // Kept with the tokens, so that a stored login can later give it back through
  // DirectOAuthRepairClientSecretWithVault.
  out.credential.ClientSecret = options.ClientSecret;
  // expires_in is a span and ExpiresAt a point in time: 7200 seconds at clock time 1893546245
  // gives 1893553445.
  out.credential.ExpiresAt = unixNow(environment.clock) + token->expires_in;
  out.identity = std::move(*identity);
  return out;
}

}  // namespace quinda::auth
