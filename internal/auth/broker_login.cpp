/*
 * Signs a user in through an OAuth broker and turns the resulting tokens into a credential. The
 * client announces the authorization address through a callback and returns a token, which the
 * identity probe then checks against the policy. The credential is filled after that check has
 * passed, so every failure returns with the error set and the credential empty. The opener, probe
 * and clock each have a default when the environment supplies none.
 */
#include "internal/auth/broker_login.hpp"

#include <chrono>

#include "internal/auth/browser_opener.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {

namespace {

// Prints the address and, when asked, opens it in a browser; polling goes on
// whether or not a browser opened.
Status offerBrokerAuthorizationAddress(std::ostream* messages, bool open_browser,
                                       const URLOpener& opener, const std::string& address) {
  if (messages != nullptr) {
    *messages << "Open this URL to authorize Quinda: " << address << "\n";
    // The login goes on to wait for the user, so a line left in the buffer might not be seen in
    // time.
    messages->flush();
  }
  if (open_browser) {
    Status opened = opener ? opener(address) : openURL(address);
    if (!opened && messages != nullptr) {
      *messages << "Could not open the browser automatically. Open the URL above.\n";
      messages->flush();
    }
  }
  return {};
}

// A login that an interrupt ended is canceled; any other failure is the broker's.
Error brokerLoginError(const Context& ctx, const Error& err) {
  // Both conditions are needed: a cancellation error while this context is still live is reported
  // as a broker failure.
  if (err.Is(Canceled()) && ctx.Done()) return OAuthLoginCanceled(err);
  return clierr::ToError(
      clierr::Wrap("oauth_login_failed",
                   "Broker OAuth login failed; retry later or use --type api-token or --oauth-mode "
                   "organization with your company's service",
                   3, err));
}

}  // namespace

OAuthLoginResult BrokerOAuthLogin(const Context& ctx, std::string_view broker_origin,
                                  std::string_view policy, bool open_browser,
                                  std::ostream* messages,
                                  const BrokerLoginEnvironment& environment) {
  OAuthLoginResult out;
  auto client = oauthclient::Client::New(broker_origin, environment.client);
  if (!client) {
    // A refused origin is bad input, so it becomes an error on the oauth-broker field instead of
    // going through brokerLoginError.
    out.error = clierr::ToError(clierr::Field("oauth-broker", client.error().Message()));
    return out;
  }

  const URLOpener& opener = environment.login.open_url;
  auto notify = [&](const std::string& address) -> Status {
    return offerBrokerAuthorizationAddress(messages, open_browser, opener, address);
  };
  auto token = client->Login(ctx, notify);
  if (!token) {
    out.error = brokerLoginError(ctx, token.error());
    return out;
  }

  const std::string policy_name(policy);
  IdentityOutcome probe =
      environment.login.probe
          ? environment.login.probe(ctx, token->access_token, policy_name)
          : probeOAuthIdentityIn(environment.login.env, ctx, token->access_token, policy_name);
  if (!probe.ok()) {
    // The identity is handed back on failure as well, so the caller can see which scopes are
    // missing.
    out.identity = std::move(probe.identity);
    out.error = std::move(probe.error);
    return out;
  }

  // The expiry counts from the moment the identity check passed.
  WallClock& clock =
      environment.login.clock != nullptr ? *environment.login.clock : SystemWallClock();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  out.credential.Type = "oauth";
  out.credential.AccessToken = token->access_token;
  out.credential.RefreshToken = token->refresh_token;
  // The broker gives a lifetime and the credential holds an absolute Unix time in seconds:
  // 1800000000 + 3600 gives 1800003600.
  out.credential.ExpiresAt = now + token->expires_in;
  out.identity = std::move(probe.identity);
  return out;
}

}  // namespace quinda::auth
