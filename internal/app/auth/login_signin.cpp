// The sign-in step of `login`: OAuth through a broker or with a private
// consumer, and the two token types. Nothing is stored here; the tokens stay
// in memory until the save step or the end of the run.
#include <fmt/format.h>

#include <map>
#include <ostream>
#include <streambuf>

#include "internal/app/auth/login_identity.hpp"
#include "internal/app/auth/login_run.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/prompts.hpp"
#include "internal/auth/consumer_secret.hpp"
#include "internal/auth/fail_record.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/vault.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/oauthwire/origin.hpp"

namespace quinda::app {
namespace {

// An output stream over a result-writer sink, for the sign-in flows that
// print their human lines to a stream.
class sinkBuffer final : public std::streambuf {
 public:
  // The sink is held by reference, so it must outlive the buffer. The sign-in steps below pass the
  // app's error sink and keep the buffer on their own stack.
  explicit sinkBuffer(output::Sink& sink) : sink_(sink) {}

 protected:
  // No put area is ever set up, so a character written on its own arrives here at once and nothing
  // waits in the buffer. An eof argument carries no character to write; not_eof turns it into a
  // value that means success.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    // Returning eof reports the failed write to the stream, which then sets its bad bit and drops
    // later output. The sign-in itself goes on, since the steps below do not look at the stream's
    // state.
    if (!writeAll(sink_, std::string_view(&c, 1))) return traits_type::eof();
    return ch;
  }
  // Passes a whole run of characters to the sink in one write instead of one per character. A
  // failure counts as nothing written, even if the sink took part of it.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!writeAll(sink_, std::string_view(s, static_cast<size_t>(n)))) return 0;
    return n;
  }

 private:
  output::Sink& sink_;
};

// Whether the keychain can be read before the person is asked for a token:
// one read of the login's credential pointer, nothing stored. A keyring that
// cannot be used would otherwise refuse the save only after the token was
// typed and verified.
Status probeVault(const loginDependencies& deps, const std::string& name) {
  if (!deps.vault) return {};  // the save reports a missing keychain itself
  std::shared_ptr<auth::Vault> vault = deps.vault();
  if (!vault) return {};
  // What the pointer holds is the commit's to judge; only the read counts.
  auto pointer = vault->Get(auth::kVaultService, auth::credentialPointerAccount(name));
  // A missing pointer is the normal state of a name that never signed in, so it passes like a
  // successful read. Any other error means the keychain itself did not answer.
  if (pointer || vault->IsNotFound(pointer.error())) return {};
  return auth::failRecord("credential_vault_unavailable",
                          "credential vault is missing, locked, or unavailable", 3,
                          pointer.error());
}

// Copies only the account and the scopes. The tokens travel separately, in the result's
// credential, so the caller can move that out before or after this call.
verifiedIdentity fromOAuth(const auth::OAuthIdentity& id) {
  verifiedIdentity v;
  v.AccountUUID = id.AccountUUID;
  v.Label = id.AccountLabel;
  v.EffectiveScopes = id.Scopes;
  v.RequiredScopes = id.RequiredScopes;
  v.MissingScopes = id.MissingScopes;
  return v;
}

// The table is built on the first call and kept for the rest of the run, so the returned reference
// and iterators into it stay valid. It serves only the message shown before a direct sign-in and
// grants nothing.
const std::map<std::string, std::string, std::less<>>& directPolicyDescriptions() {
  static const std::map<std::string, std::string, std::less<>> d = {
      {"read-only", "read repositories, pull requests, and Pipeline results"},
      {"review-write", "read repositories and Pipelines; comment, approve, and request PR changes"},
      {"automation", "review PRs; create or merge PRs; write repositories; run or stop Pipelines"},
      {"admin", "full administrative policy; requires an explicit advanced credential"},
  };
  return d;
}

Error accountMismatch(std::string message) {
  return clierr::ToError(clierr::New("account_uuid_mismatch", std::move(message), 6));
}

}  // namespace

// Fills st.credential and st.identity from the broker's result. Both are set before the expected
// account is compared, so a failed status does not mean that st is empty.
Status brokerSignIn(App& app, const Context& ctx, loginFlags& flags, loginState& st,
                    const loginDependencies& deps) {
  // Checked first, so a version 1 configuration is refused before a message is printed or a
  // browser is opened.
  if (st.start.SchemaVersion != config::kSchemaV2) {
    return clierr::Fail(clierr::New("config_migration_required",
                                    "broker login requires config v2; use auth migrate first", 6));
  }
  // Only the mode "official" picks the built-in origin; with another mode the broker given in the
  // flags is used. Both then go through the same origin check.
  std::string raw = flags.oauthMode == "official" ? std::string(config::kOfficialBrokerOrigin)
                                                  : flags.oauthBroker;
  auto origin = oauthwire::Origin(raw);
  if (!origin) return clierr::Fail(clierr::Field("oauth-broker", origin.error().Message()));
  // The checked origin replaces what was typed, so steps that read the flags later see the same
  // value the sign-in used.
  flags.oauthBroker = *origin;
  (void)writeAll(*app.Err, fmt::format("Signing in through {}. Permissions: {}.\n", *origin,
                                       permissionLabel(st.policy)));
  // The buffer is declared before the stream because the stream points to it: locals are destroyed
  // in reverse order, so the stream goes first.
  sinkBuffer buffer(*app.Err);
  std::ostream messages(&buffer);
  if (!deps.brokerLogin) return Fail(missingDependency("the broker sign-in"));
  auth::OAuthLoginResult result =
      deps.brokerLogin(ctx, *origin, st.policy, !flags.noBrowser, &messages);
  messages.flush();
  if (!result.ok()) return Fail(result.error);
  st.credential = std::move(result.credential);
  // The mode comes from the flag and not from the broker's answer: "official" gives
  // "oauth-official".
  st.credential.Mode = "oauth-" + flags.oauthMode;
  st.identity = fromOAuth(result.identity);
  // The account is known only once the sign-in has finished, so this cannot be checked earlier. An
  // empty expectation accepts whichever account signed in; otherwise the comparison is exact,
  // including letter case.
  if (!flags.expectedAccountUUID.empty() && flags.expectedAccountUUID != st.identity.AccountUUID) {
    return Fail(accountMismatch("Bitbucket account does not match --expected-account-uuid"));
  }
  return {};
}

// Signs in with the person's own OAuth consumer. The client id is settled first, then the secret
// is taken from the vault or from a prompt, and only then does the sign-in run.
Status directSignIn(App& app, const Context& ctx, loginFlags& flags, loginState& st,
                    const loginDependencies& deps) {
  if (!deps.resolveClientID) return Fail(missingDependency("the OAuth client id lookup"));
  flags.oauthClientID = deps.resolveClientID(flags.oauthClientID, st.policy);
  // The search finds nothing both for an empty id and for one made of blanks, so " \t" is refused
  // like "". An id with blanks around it passes and is not trimmed.
  if (flags.oauthClientID.find_first_not_of(" \t\r\n") == std::string::npos) {
    return clierr::Fail(clierr::Field("oauth-client-id", "is required for direct OAuth"));
  }
  auth::OAuthLoginOptions options;
  const config::ProfileV2* saved = savedV2(st);
  // All conditions must hold to reuse the stored secret: a quarantined login saved by direct
  // OAuth. A quarantined login of another OAuth mode, or an active direct one, leads to the prompt
  // instead.
  if (saved != nullptr && saved->State == "quarantined" && saved->AuthType == "oauth" &&
      saved->OAuthMode == "direct") {
    if (!deps.vault) return Fail(missingDependency("the credential vault"));
    std::shared_ptr<auth::Vault> vault = deps.vault();
    auto secret = auth::DirectOAuthRepairClientSecretWithVault(vault.get(), st.name, *saved);
    if (!secret) return Fail(secret.error());
    options.ClientSecret = std::move(*secret);
    (void)writeAll(*app.Err,
                   "Reusing the existing OAuth consumer secret from the credential vault.\n");
  } else {
    auto secret = readSecret(ctx, *app.In, *app.Err, "OAuth client secret: ");
    if (!secret) return Fail(secret.error());
    options.ClientSecret = std::move(*secret);
  }
  const auto& descriptions = directPolicyDescriptions();
  // A policy without an entry is not refused here; the line just has no description, so "custom"
  // would print "OAuth policy custom: .".
  auto d = descriptions.find(st.policy);
  (void)writeAll(*app.Err, fmt::format("OAuth policy {}: {}.\n", st.policy,
                                       d == descriptions.end() ? std::string() : d->second));
  options.Policy = st.policy;
  options.ClientID = flags.oauthClientID;
  options.AuthorizeURL = flags.oauthAuthorizeURL;
  options.TokenURL = flags.oauthTokenURL;
  options.OpenBrowser = !flags.noBrowser;
  sinkBuffer buffer(*app.Err);
  std::ostream messages(&buffer);
  // The options now point to a local stream, so they must not be used after this function returns.
  options.Output = &messages;
  if (!deps.directLogin) return Fail(missingDependency("the direct OAuth sign-in"));
  auth::OAuthLoginResult result = deps.directLogin(ctx, options);
  messages.flush();
  // WipeSecrets works on a credential, so the secret is moved into a temporary one. This comes
  // before the result is examined, so a failed sign-in passes through it as well as a successful
  // one.
  auth::Credential scrub;
  scrub.ClientSecret = std::move(options.ClientSecret);
  auth::WipeSecrets(scrub);
  if (!result.ok()) return Fail(result.error);
  st.credential = std::move(result.credential);
  st.credential.Mode = "oauth-direct";
  st.identity = fromOAuth(result.identity);
  if (!flags.expectedAccountUUID.empty() && flags.expectedAccountUUID != st.identity.AccountUUID) {
    return Fail(
        accountMismatch("Bitbucket OAuth account UUID does not match --expected-account-uuid"));
  }
  return {};
}

// Handles "api-token" in the first branch and treats every other type as an access token. Only the
// API token is verified here and fills st.identity; an access token leaves it as it was.
Status tokenSignIn(App& app, const Context& ctx, loginFlags& flags, loginState& st,
                   const loginDependencies& deps) {
  if (flags.type == "api-token") {
    if (flags.username.empty() && st.interactive) {
      auto email = readPromptLine(*app.In, *app.Err, "Bitbucket email", "", true);
      if (!email) return Fail(email.error());
      flags.username = *email;
    }
    // Reached with an empty name when the run is not interactive and no username was given.
    if (flags.username.empty()) {
      return clierr::Fail(clierr::Field("username", "email is required for API tokens"));
    }
    if (Status s = probeVault(deps, st.name); !s) return s;
    auto token = readSecret(ctx, *app.In, *app.Err, "API token: ");
    if (!token) return Fail(token.error());
    st.credential.Type = "api-token";
    st.credential.Username = flags.username;
    st.credential.AccessToken = std::move(*token);
    if (!deps.client) return Fail(missingDependency("the Bitbucket client"));
    // The client is built from st.credential, so type, username and token must be set before this
    // call.
    std::shared_ptr<const bitbucket::Client> client = deps.client(st.credential);
    // The expected account goes into the verification, which is why no comparison follows here as
    // in the OAuth steps.
    auto identity = verifyHumanIdentityWithClient(ctx, client, flags.expectedAccountUUID);
    if (!identity) return Fail(identity.error());
    st.identity = std::move(*identity);
    return {};
  }
  if (Status s = probeVault(deps, st.name); !s) return s;
  auto token = readSecret(ctx, *app.In, *app.Err, "Access token: ");
  if (!token) return Fail(token.error());
  st.credential.Type = "access-token";
  st.credential.AccessToken = std::move(*token);
  return {};
}

}  // namespace quinda::app
