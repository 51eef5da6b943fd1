// The `login` command: signs in with Bitbucket and saves a named login with a
// local permission policy. The same command is registered at the root and in
// the `auth` group; each registration builds its own instance with fresh
// flag storage. This header holds the command's surface: its flags, the rules
// that pick the credential type and OAuth mode, secret input, the prompt for
// an organisation's OAuth service and the dependencies the run step uses.
// (The permission choices, their labels and withBrokerOrigin live with the
// saved-login helpers, which other commands share.)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/app/auth/account_labels.hpp"
#include "internal/app/auth/login_commit.hpp"
#include "internal/app/auth/permissions.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/auth/broker_login.hpp"
#include "internal/auth/credential.hpp"
#include "internal/auth/direct_login.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/runtime.hpp"
#include "internal/output/sink.hpp"

namespace quinda::app {

// The longest secret accepted. Longer input is refused rather than cut: a
// token cut short would be saved and fail later, far from its cause.
inline constexpr std::size_t kMaxSecretBytes = 65536;

// The parsed flag values of one run. The run writes the values it settles
// back into the record (type, OAuth mode, broker origin, client id,
// endpoints, repository to bind, expected repository UUID).
struct loginFlags {
  std::string name;
  std::string type;
  std::string username;
  std::string policy;
  std::string bindRepo;
  std::string expectedRepoUUID;
  std::string expectedAccountUUID;
  std::string resourceKind;
  std::string resourceUUID;
  std::string workspaceUUID;
  std::string projectUUID;
  std::string oauthClientID;
  std::string oauthMode;
  std::string oauthBroker;
  std::string oauthAuthorizeURL;
  std::string oauthTokenURL;
  bool oauthPrivateConsumer = false;
  bool noBrowser = false;
  bool yes = false;
  // Given on the command line (also when equal to a default).
  bool nameGiven = false;
  bool policyGiven = false;
};

// Everything the run step reaches outside itself; a member a run needs and
// lacks fails it.
struct loginDependencies {
  std::function<Result<config::RuntimeConfig>()> load;
  // Broker sign-in (official and organization modes).
  std::function<auth::OAuthLoginResult(const Context& ctx, std::string_view origin,
                                       std::string_view policy, bool open_browser,
                                       std::ostream* messages)>
      brokerLogin;
  // Direct sign-in with a private OAuth consumer.
  std::function<auth::OAuthLoginResult(const Context& ctx, const auth::OAuthLoginOptions& options)>
      directLogin;
  // The client id of a direct login from the flag value (else the environment).
  std::function<std::string(std::string_view flag_value, std::string_view policy)> resolveClientID;
  // The keychain, for the consumer secret of a quarantined direct login and
  // for the version 1 save.
  std::function<std::shared_ptr<auth::Vault>()> vault;
  // A Bitbucket client that signs with the new credential.
  std::function<std::shared_ptr<bitbucket::Client>(const auth::Credential& credential)> client;
  // The version 2 commit.
  std::function<v2LoginCommit(const Context& ctx, const config::RuntimeConfig& baseline,
                              const std::string& name, const config::ProfileV2& profile,
                              const auth::Credential& credential)>
      commitV2;
  // The version 1 save: the login's lock, the document, its replacement.
  std::function<Result<std::unique_ptr<auth::ProfileTransaction>>(const Context& ctx,
                                                                  const std::string& name)>
      lock;
  std::function<config::LegacyLoad()> loadV1;
  std::function<Status(const Context& ctx, const config::Config& cfg)> saveV1;
  // Where a freshly verified account label is stored.
  accountLabelSaver saveLabel;
  std::function<std::chrono::system_clock::time_point()> now;
};

// The production dependencies over the application object.
loginDependencies productionLoginDependencies(App& app);

// One instance of the command bound to the application object.
std::unique_ptr<cli::Command> authLoginCommand(App& app, loginDependencies deps);

// The effective OAuth mode for the flags (empty for the two token types), or
// "auth_mode_conflict" / a field error (exit 2).
Result<std::string> validateLoginSelection(std::string_view type, std::string_view mode,
                                           std::string_view broker, std::string_view client_id,
                                           bool private_consumer, std::string_view authorize_url,
                                           std::string_view token_url);

// A secret from the input: at a terminal the label goes to out and the line
// is read with echo off; otherwise the input is read to its end without a
// label. Trimmed; empty is "secret_required", more than kMaxSecretBytes is
// "secret_too_long" (both exit 2). Read failures are returned unchanged.
Result<std::string> readSecret(const Context& ctx, InputStream& in, output::Sink& out,
                               std::string_view label);

// Asks for an organisation's OAuth service origin; gives its canonical form
// or a field error on "oauth-broker".
Result<std::string> promptBrokerOrigin(InputStream& in, output::Sink& out);

// The run step of the command.
Status runLogin(App& app, const Context& ctx, loginFlags& flags, const loginDependencies& deps);

}  // namespace quinda::app
