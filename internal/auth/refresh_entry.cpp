/*
 * Runs a refresh under a transaction the caller already holds. Both entries follow the same order:
 * check the transaction, choose the vault, build the dependencies, then call the refresh itself.
 * The version 2 entry also adds the save function and may replace the direct exchange by the
 * broker's.
 */
#include "internal/auth/refresh_entry.hpp"

#include <memory>

#include "internal/auth/oauth_identity.hpp"
#include "internal/auth/refresh_exchange.hpp"
#include "internal/auth/refresh_v1.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {

namespace {

// Marked as not sent because both entries return it before a vault is chosen or a request is made.
Error transactionInvalid() {
  auto r =
      clierr::New("credential_transaction_invalid", "Saved login transaction is not active", 2);
  r->Outcome = std::string(clierr::OutcomeNotSent);
  return clierr::ToError(std::move(r));
}

// The keyring when no vault is given; it lives as long as the call.
struct VaultChoice {
  // Must stay declared before vault: members are initialised in this order, and vault takes its
  // pointer from keyring.
  std::unique_ptr<KeyringVault> keyring;
  Vault* vault;
  explicit VaultChoice(Vault* given)
      : keyring(given == nullptr ? std::make_unique<KeyringVault>() : nullptr),
        vault(given != nullptr ? given : keyring.get()) {}
};

oauthRefreshDependencies dependencies(const ProfileTransaction* tx, Vault* vault,
                                      const RefreshEnvironment& environment) {
  oauthRefreshDependencies deps;
  // The vault and the transaction are borrowed, so both must outlive the refresh that uses these
  // dependencies.
  deps.vault = vault;
  deps.exchange =
      directRefreshExchange(ExchangeEnvironment{environment.http, environment.timing.sleeper});
  // Captures a copy of the HTTP environment, so the probe does not refer back to the caller's
  // object.
  deps.probe = [http = environment.http](const Context& ctx, std::string_view token,
                                         std::string_view policy) {
    return probeOAuthIdentityIn(http, ctx, token, policy);
  };
  deps.transaction = tx;
  deps.timing = environment.timing;
  deps.environment = environment.environment;
  return deps;
}

}  // namespace

bool usesBrokerRefresh(const config::ProfileV2& p) {
  // All three conditions must hold; an "official" login with another protocol version keeps the
  // direct exchange.
  return p.AuthType == kTypeOAuth && p.OAuthProtocolVersion == config::kOAuthProtocolSimple &&
         (p.OAuthMode == "official" || p.OAuthMode == "organization");
}

RefreshedProfile RefreshOAuthV2(const ProfileTransaction* tx, const Context& ctx,
                                std::string_view name, const ProfileSave& save,
                                const config::Profile& v1, const config::ProfileV2& v2,
                                const Credential& credential,
                                const RefreshEnvironment& environment) {
  // The version 2 profile goes back as it was given, next to the error.
  if (!validAt(tx, name, "")) return RefreshedProfile{{}, v2, transactionInvalid()};
  VaultChoice vault(environment.vault);
  oauthRefreshDependencies deps = dependencies(tx, vault.vault, environment);
  if (usesBrokerRefresh(v2)) {
    oauthclient::ClientOptions options;
    options.env = environment.http;
    // Without a sleeper the client keeps its own default pause. A given one is captured by pointer
    // and must live as long as the exchange.
    if (Sleeper* sleeper = environment.timing.sleeper; sleeper != nullptr) {
      options.pause = [sleeper](const Context& c, std::chrono::milliseconds d) {
        return sleeper->Sleep(c, d);
      };
    }
    deps.exchange = brokerRefreshExchange(v2, std::move(options));
  }
  deps.save = save;
  return refreshOAuthV2(ctx, name, v1, v2, credential, deps);
}

Result<Credential> RefreshOAuth(const ProfileTransaction* tx, const Context& ctx,
                                std::string_view name, const config::Profile& v1,
                                const Credential& credential,
                                const RefreshEnvironment& environment) {
  if (!validAt(tx, name, "")) return Fail(transactionInvalid());
  VaultChoice vault(environment.vault);
  // No broker check here: this path keeps the direct exchange that dependencies sets.
  return refreshOAuth(ctx, name, v1, credential, dependencies(tx, vault.vault, environment));
}

}  // namespace quinda::auth
