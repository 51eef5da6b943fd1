// `quinda login` with OAuth against the fakes: an organisation's broker on
// the fake's loopback origin, and direct OAuth with a private consumer, whose
// browser step is played by a stand-in `xdg-open` that answers the loopback
// callback the way a browser returning from Bitbucket would.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/oauth_exchange.hpp"
#include "internal/auth/oauth_testing.hpp"
#include "internal/auth/phases.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/base64.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/config/testing.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

// The identity every successful run must record. kOtherAccount differs from it only in the first
// group, and the mismatch tests pass this one as --expected-account-uuid while the probe answers
// with the other.
constexpr const char* kAccount = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kOtherAccount = "{99999999-2222-3333-4444-555555555555}";
// Broker() uses this both as the login_id of its authorize reply and as the state in the
// authorization address, so the two stay equal.
constexpr const char* kLoginId = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA";
// The header form, split by a comma and a space. The token endpoint's scope field in
// TokenEndpoint() lists the same three scopes split by spaces.
constexpr const char* kScopes = "account, pipeline:write, pullrequest:write";
// Compared to the letter with the notice of a direct sign-in, so a change of the program's wording
// has to be made here too.
constexpr const char* kEverydayDescription =
    "review PRs; create or merge PRs; write repositories; run or stop Pipelines";

// Each test registers its routes first, with Broker() or TokenEndpoint() and then User(), runs the
// program, and afterwards reads back both places a login lives in: the configuration file and the
// keychain. The login is named "work" throughout, and the helpers below look for that name only.
class LoginOAuthFake : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the seeding would go on over a test bed that failed to start.
    if (HasFatalFailure()) return;
    SeedFromThisProcess({"QUINDA_PROFILE", "QUINDA_REPO", "QUINDA_OAUTH_CLIENT_ID"});
  }

  // The identity probe's answer: the account with the automation scopes.
  void User(const std::string& account) {
    Route r = UserRoute(account, "Ada Lovelace");
    r.host = kApiHost;
    // The broker's token reply below names no scopes, so for a broker login this header is where
    // the fakes state what was granted.
    r.reply.headers.emplace_back("X-OAuth-Scopes", kScopes);
    bed_->Fake().AddRoute(r);
  }

  // A broker that hands over its tokens at the first poll; gives the
  // authorisation address it sends. By default an organisation's broker on
  // the fake's loopback origin.
  std::string Broker(std::string origin = "", const std::string& host = "127.0.0.1") {
    // A default argument cannot use the member bed_, so an empty origin stands for the loopback
    // one and is resolved here. A caller that gives its own origin must give the matching host as
    // well: the origin is what the program is told, the host is what the routes answer for.
    if (origin.empty()) origin = bed_->Fake().LoopbackOrigin();
    // Used in both the discovery document and the redirect_uri of the authorization address, which
    // therefore agree.
    const std::string callback = origin + "/v1/oauth/callback";
    auto add = [&](Route r) {
      r.host = host;
      bed_->Fake().AddRoute(std::move(r));
    };
    // Doubled braces here and in the authorize reply are fmt escapes for a single one. The token
    // reply does not pass through fmt and keeps plain braces.
    add(JsonRoute(
        "GET", "/.well-known/quinda-oauth", 200,
        fmt::format(
            R"({{"protocol_version":"quinda.oauth.simple.v1","client_id":"broker-app","callback_url":"{}"}})",
            callback)));
    // ExpectBrokerLogin compares the printed address with this string in full, so the order and
    // the escaping of the parameters count.
    const std::string url = "https://bitbucket.org/site/oauth2/authorize?" +
                            auth::encodeOAuthForm({{"client_id", {"broker-app"}},
                                                   {"redirect_uri", {callback}},
                                                   {"response_type", {"code"}},
                                                   {"state", {kLoginId}}});
    add(JsonRoute(
        "POST", "/v1/oauth/authorize", 200,
        fmt::format(R"({{"login_id":"{}","authorization_url":"{}","expires_in":120,"interval":1}})",
                    kLoginId, url)));
    add(JsonRoute(
        "POST", "/v1/oauth/token", 200,
        R"({"access_token":"at-broker","refresh_token":"rt-broker","token_type":"bearer","expires_in":3600})"));
    return url;
  }

  // Bitbucket's token endpoint for the direct code exchange.
  void TokenEndpoint() {
    // The tokens are spelled differently from the broker's (at-direct against at-broker), so
    // ExpectStored also shows which flow supplied them.
    bed_->Fake().AddRoute(auth::testing::TokenRoute(
        200,
        R"({"access_token":"at-direct","refresh_token":"rt-direct","token_type":"bearer","expires_in":3600,"scope":"account pipeline:write pullrequest:write"})"));
  }

  // A folder holding the stand-in browser, first on the program's PATH: it
  // takes the state from the address and calls the loopback callback with a
  // code, as Bitbucket's redirect would.
  EnvOverrides Browser() {
    const std::string bin = bed_->Home() + "/browser-bin";
    ::mkdir(bin.c_str(), 0700);
    const std::string script = bin + "/xdg-open";
    // The sed expression keeps what follows state= up to the next ampersand: from
    // "?client_id=x&state=abc&scope=y" it takes abc, still percent-encoded and so fit for the new
    // query. The /dev/tcp path is a feature of bash, which is why the script does not ask for sh.
    // It exits with 1 when nothing listens on the port, and the final cat reads the answer until
    // the program closes the connection.
    WriteFile(script,
              "#!/bin/bash\n"
              "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
              "exec 3<>/dev/tcp/127.0.0.1/53682 || exit 1\n"
              "printf 'GET /callback?code=the-code&state=%s HTTP/1.1\\r\\nHost: "
              "127.0.0.1:53682\\r\\nConnection: close\\r\\n\\r\\n' \"$state\" >&3\n"
              "cat <&3 >/dev/null\n");
    ::chmod(script.c_str(), 0700);
    return {{"PATH", bin + ":/usr/bin:/bin"}};
  }

  // Gives nothing for a file that cannot be loaded, a document that is not version 2, one without
  // profiles, or one without "work". ExpectNothingSaved accepts all of these alike.
  std::optional<config::ProfileV2> SavedLogin() {
    auto doc = config::loadVersionedAt(ConfigPath());
    // Each test guards the dereference in the next one, so their order matters.
    if (!doc || !doc->v2 || !doc->v2->Profiles || !doc->v2->Profiles->count("work")) {
      return std::nullopt;
    }
    return doc->v2->Profiles->at("work");
  }

  // Reads in two steps: first the number of the active generation, then the credential kept under
  // that number. A vault error gives the same empty result as a missing credential.
  std::optional<auth::Credential> StoredCredential() {
    auth::KeyringVault vault;
    auto gen = auth::activeCredentialGeneration(vault, "work");
    if (!gen || !gen->found) return std::nullopt;
    auto stored = auth::readCredentialGeneration(vault, "work", gen->generation);
    if (!stored) return std::nullopt;
    return *stored;
  }

  // The keychain's live credential of the login, in mode and secrets.
  void ExpectStored(const std::string& mode, const std::string& access, const std::string& refresh,
                    const std::string& consumer_secret) {
    auto stored = StoredCredential();
    // A fatal failure leaves only this helper, and the calling test carries on with its next line.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Mode, mode);
    EXPECT_EQ(stored->AccessToken, access);
    EXPECT_EQ(stored->RefreshToken, refresh);
    EXPECT_EQ(stored->ClientSecret, consumer_secret);
  }

  // What a failed sign-in may leave: nothing at all.
  void ExpectNothingSaved() {
    EXPECT_FALSE(SavedLogin().has_value());
    // The tests of failed sign-ins do not require a secret service, so they also run where there
    // is none; there only the configuration is checked.
    if (InSecretService()) {
      EXPECT_FALSE(StoredCredential().has_value());
    }
  }

  // What every OAuth login of the automation policy for kAccount records.
  static config::ProfileV2 AutomationOAuth(std::string mode, std::string protocol) {
    // Holds just what broker and direct logins share. A caller adds the rest: issuer origin and
    // expected scopes for a broker, client id and the two addresses for direct. Fields nobody sets
    // keep their defaults, so the comparison in ExpectRecord also catches a field the program
    // filled unexpectedly.
    config::ProfileV2 p;
    p.AuthType = "oauth";
    p.Policy = "automation";
    p.AccountUUID = kAccount;
    p.OAuthMode = std::move(mode);
    p.OAuthProtocolVersion = std::move(protocol);
    p.OAuthPolicy = "automation";
    return p;
  }

  // The saved login: the fields the commit fills are taken from it; the rest
  // must be exactly the expected record.
  void ExpectSaved(const config::ProfileV2& want) {
    auto saved = SavedLogin();
    ASSERT_TRUE(saved) << ReadFile(ConfigPath());
    ExpectRecord(*saved, want);
  }
  static void ExpectRecord(const config::ProfileV2& saved, config::ProfileV2 want) {
    // want is a copy, so it can be changed freely. Taking these four from the saved record means
    // the equality below cannot fail on them: a saved generation of 5 makes the wanted one 5 too.
    // The separate checks after it hold them to their rules instead.
    want.State = saved.State;
    want.CredentialGeneration = saved.CredentialGeneration;
    want.PendingCredentialGeneration = saved.PendingCredentialGeneration;
    want.ExpiresAt = saved.ExpiresAt;
    EXPECT_EQ(saved, want);
    EXPECT_EQ(saved.State, "active");
    EXPECT_GT(saved.CredentialGeneration, 0);
    // No pending generation may remain, since that would mean the commit had not been completed.
    EXPECT_EQ(saved.PendingCredentialGeneration, 0);
    EXPECT_FALSE(saved.ExpiresAt.empty());
  }

  // A broker sign-in that succeeded: its notice, the saved login of the
  // automation policy for kAccount in the given mode, and the broker's tokens
  // in the keychain.
  void ExpectBrokerLogin(const RunResult& r, const std::string& mode, const std::string& origin,
                         const std::string& url) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole of standard error is compared, so any additional warning, or a token printed
    // there, fails the test.
    EXPECT_EQ(r.err, "Signing in through " + origin +
                         ". Permissions: Everyday development.\n"
                         "Open this URL to authorize Quinda: " +
                         url + "\n");
    // The client id is left unset although the discovery document names broker-app: a broker login
    // records the origin it came from, not the broker's consumer.
    config::ProfileV2 want = AutomationOAuth(mode, "quinda.oauth.simple.v1");
    want.OAuthIssuerOrigin = origin;
    want.OAuthExpectedScopes =
        std::vector<std::string>{"account", "pipeline:write", "pullrequest:write"};
    ExpectSaved(want);
    ExpectStored("oauth-" + mode, "at-broker", "rt-broker", "");
    // At gives the value as JSON text, so an expected string carries its own quotes.
    EXPECT_EQ(At(ParseOrNull(r.out), "data.oauth_mode"), "\"" + mode + "\"");
  }

  // Picks the code exchanges out of everything the fake recorded, by host and path, so identity
  // probes do not count.
  std::vector<RecordedRequest> TokenRequests() {
    std::vector<RecordedRequest> out;
    for (const auto& r : bed_->Fake().Requests()) {
      if (r.Host() == kWebHost && r.path == "/site/oauth2/access_token") out.push_back(r);
    }
    return out;
  }
};

TEST_F(LoginOAuthFake, KeyringOrganizationSignInSavesItsOAuthFields) {
  REQUIRE_SECRET_SERVICE();
  const std::string url = Broker();
  User(kAccount);
  const std::string origin = bed_->Fake().LoopbackOrigin();
  RunResult r = Quinda({"login", "--name", "work", "--oauth-mode", "organization", "--oauth-broker",
                        origin, "--policy", "automation", "--no-browser", "-o", "json"});
  ExpectBrokerLogin(r, "organization", origin, url);
  json::Value env = ParseOrNull(r.out);
  EXPECT_EQ(At(env, "data.account_uuid"), std::string("\"") + kAccount + "\"");
  EXPECT_EQ(At(env, "data.effective_scopes"),
            R"(["account","pipeline:write","pullrequest:write"])");
  // Standard output is meant for scripts and logs, so neither token may appear in it;
  // ExpectBrokerLogin has already pinned standard error.
  EXPECT_EQ(r.out.find("at-broker"), std::string::npos);
  EXPECT_EQ(r.out.find("rt-broker"), std::string::npos);
}

TEST_F(LoginOAuthFake, BrokerSignInOfAnotherAccountSavesNothing) {
  Broker();
  // The broker still hands over its tokens here. The mismatch shows only when the identity probe
  // answers, so the program holds tokens that it must not save.
  User(kOtherAccount);
  RunResult r = Quinda({"login", "--name", "work", "--oauth-mode", "organization", "--oauth-broker",
                        bed_->Fake().LoopbackOrigin(), "--policy", "automation", "--no-browser",
                        "--expected-account-uuid", kAccount, "-o", "json"});
  EXPECT_EQ(r.exit_code, 6) << r.err;
  // The sign-in notice comes before the JSON report on standard error, so parsing starts at the
  // first brace.
  json::Value e = ParseOrNull(r.err.substr(r.err.find('{')));
  EXPECT_EQ(At(e, "code"), R"("account_uuid_mismatch")") << r.err;
  EXPECT_EQ(At(e, "message"), R"("Bitbucket account does not match --expected-account-uuid")");
  EXPECT_EQ(r.out, "");
  ExpectNothingSaved();
}

// Ctrl-C while the broker still waits for the browser: the sign-in says it
// was canceled, and nothing is saved.
TEST_F(LoginOAuthFake, AnInterruptedBrowserWaitSaysItWasCanceled) {
  // Broker() adds a 200 reply for the same path, and the test relies on this earlier route being
  // the one that answers. Every poll then gets 202 and the sign-in keeps waiting.
  Route pending = JsonRoute("POST", "/v1/oauth/token", 202, "{}");
  pending.host = "127.0.0.1";
  bed_->Fake().AddRoute(pending);
  Broker();
  User(kAccount);
  // Tells when the program has reached its wait: true once a poll of the token path was recorded,
  // false after ten seconds. Looking every 20 ms gives at most about 500 looks. An interrupt sent
  // earlier would test start-up rather than the wait.
  auto polled = [this](int) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      for (const RecordedRequest& r : bed_->Fake().Requests()) {
        if (r.path == "/v1/oauth/token") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  RunResult r = Interrupted(
      {"login", "--name", "work", "--oauth-mode", "organization", "--oauth-broker",
       bed_->Fake().LoopbackOrigin(), "--policy", "automation", "--no-browser", "-o", "json"},
      polled, SIGINT);
  // 130 is the shell convention for an end by interrupt, 128 plus the signal number 2.
  EXPECT_EQ(r.exit_code, 130) << r.err;
  // find gives npos when there is no brace, and substr would throw on it. The clamp to the length
  // yields an empty text instead, so the test fails on the checks with the output shown.
  json::Value e = ParseOrNull(r.err.substr(std::min(r.err.find('{'), r.err.size())));
  EXPECT_EQ(At(e, "code"), R"("oauth_login_canceled")") << r.err;
  EXPECT_EQ(r.out, "");
  ExpectNothingSaved();
}

// The official broker is reached at its built-in origin, through the proxy
// like Bitbucket itself, and its login records the official mode.
TEST_F(LoginOAuthFake, KeyringOfficialSignInSavesItsOAuthFields) {
  REQUIRE_SECRET_SERVICE();
  const std::string origin = std::string("https://") + kOfficialBrokerHost;
  const std::string url = Broker(origin, kOfficialBrokerHost);
  User(kAccount);
  // No --oauth-mode is given: the official broker is what a plain login uses.
  RunResult r =
      Quinda({"login", "--name", "work", "--policy", "automation", "--no-browser", "-o", "json"});
  ExpectBrokerLogin(r, "official", origin, url);
  std::vector<std::string> broker_paths;
  for (const auto& req : bed_->Fake().Requests()) {
    if (req.Host() == kOfficialBrokerHost) {
      // The server name of the TLS handshake must be the broker's too, not only the Host of the
      // request.
      EXPECT_EQ(req.sni, kOfficialBrokerHost);
      broker_paths.push_back(req.path);
    }
  }
  // The exact list fixes the order, discovery, authorize, token, and allows one poll only, as the
  // first is answered with the tokens.
  EXPECT_EQ(broker_paths, (std::vector<std::string>{"/.well-known/quinda-oauth",
                                                    "/v1/oauth/authorize", "/v1/oauth/token"}));
}

// Without an answer from the official broker the sign-in fails after its
// notice, which names the built-in origin, and saves nothing.
TEST_F(LoginOAuthFake, OfficialSignInNamesTheBuiltInOrigin) {
  // Broker() is deliberately not called, so no route of this test answers for the official host.
  RunResult r =
      Quinda({"login", "--name", "work", "--policy", "automation", "--no-browser", "-o", "json"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(
      r.err.starts_with("Signing in through https://oauth.quinda.dev. Permissions: "
                        "Everyday development.\n"))
      << r.err;
  EXPECT_EQ(At(ParseOrNull(r.err.substr(r.err.find('{'))), "code"), R"("oauth_login_failed")");
  ExpectNothingSaved();
}

TEST_F(LoginOAuthFake, BrokerSignInNeedsAVersion2ConfigurationBeforeItsNotice) {
  config::Config v1 = config::Default();
  WriteV1(ConfigPath(), v1);
  // With a working broker in place, the refusal can only come from the version of the
  // configuration.
  Broker();
  RunResult r = Quinda({"login", "--name", "work", "--oauth-mode", "organization", "--oauth-broker",
                        bed_->Fake().LoopbackOrigin(), "--no-browser", "-o", "json"});
  EXPECT_EQ(r.exit_code, 6) << r.err;
  // Parsed from the first character, unlike in the other failures: a notice printed before the
  // report would break the parse. Together with the empty request list below, this shows that the
  // refusal comes before any contact with the broker.
  json::Value e = ParseOrNull(r.err);
  EXPECT_EQ(At(e, "code"), R"("config_migration_required")") << r.err;
  EXPECT_EQ(At(e, "message"), R"("broker login requires config v2; use auth migrate first")");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(LoginOAuthFake, KeyringDirectSignInSavesItsOAuthFields) {
  REQUIRE_SECRET_SERVICE();
  // The callback port is one fixed number, so two sign-ins on a machine cannot listen on it
  // together. The lock has to stay in scope until the run has ended.
  auth::testing::CallbackPortLock port;
  TokenEndpoint();
  User(kAccount);
  // Without --no-browser the program starts xdg-open, which Browser() supplies. The consumer
  // secret arrives on standard input, and the Authorization check below shows that its line end
  // was removed.
  RunResult r = Quinda({"login", "--name", "work", "--oauth-mode", "direct", "--oauth-client-id",
                        "my-consumer", "--policy", "automation", "-o", "json"},
                       Browser(), "consumer-secret-1\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The comparison stops at the question mark because the query holds a state the program chooses
  // itself, which the test cannot know beforehand.
  EXPECT_TRUE(
      r.err.starts_with(fmt::format("OAuth policy automation: {}.\n"
                                    "Open this URL to authorize Quinda: {}?",
                                    kEverydayDescription, config::kBitbucketOAuthAuthorizeURL)))
      << r.err;
  EXPECT_EQ(r.err.find("Signing in through"), std::string::npos);

  // The code went to Bitbucket with the consumer's own credentials.
  auto exchanges = TokenRequests();
  // Fatal, because the lines below index the first element. An authorization code is good for one
  // exchange, so there must be exactly one.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].Header("Authorization"),
            "Basic " + base64::StdEncode("my-consumer:consumer-secret-1"));
  EXPECT_NE(exchanges[0].body.find("code=the-code"), std::string::npos) << exchanges[0].body;

  config::ProfileV2 want = AutomationOAuth("direct", "quinda.oauth.v1");
  want.OAuthClientID = "my-consumer";
  want.OAuthAuthorizeURL = std::string(config::kBitbucketOAuthAuthorizeURL);
  want.OAuthTokenURL = std::string(config::kBitbucketOAuthTokenURL);
  ExpectSaved(want);
  // The secret belongs in the keychain alone; the configuration file is plain text.
  EXPECT_EQ(ReadFile(ConfigPath()).find("consumer-secret-1"), std::string::npos);

  ExpectStored("oauth-direct", "at-direct", "rt-direct", "consumer-secret-1");
  EXPECT_EQ(At(ParseOrNull(r.out), "data.oauth_mode"), R"("direct")");
}

TEST_F(LoginOAuthFake, DirectSignInOfAnotherAccountSavesNothing) {
  auth::testing::CallbackPortLock port;
  TokenEndpoint();
  User(kOtherAccount);
  RunResult r = Quinda(
      {"login", "--name", "work", "--oauth-mode", "direct", "--oauth-client-id", "my-consumer",
       "--policy", "automation", "--expected-account-uuid", kAccount, "-o", "json"},
      Browser(), "consumer-secret-1\n");
  EXPECT_EQ(r.exit_code, 6) << r.err;
  json::Value e = ParseOrNull(r.err.substr(r.err.find('{')));
  EXPECT_EQ(At(e, "code"), R"("account_uuid_mismatch")") << r.err;
  EXPECT_EQ(At(e, "message"),
            R"("Bitbucket OAuth account UUID does not match --expected-account-uuid")");
  EXPECT_EQ(r.out, "");
  // One exchange took place, so tokens had been issued before the account was refused, and still
  // nothing may be kept.
  EXPECT_EQ(TokenRequests().size(), 1u);
  ExpectNothingSaved();
}

// A direct login that a failed refresh quarantined keeps its consumer secret
// in the keychain; signing in again takes it from there instead of asking.
TEST_F(LoginOAuthFake, KeyringQuarantinedDirectLoginReusesItsConsumerSecret) {
  REQUIRE_SECRET_SERVICE();
  config::ProfileV2 active = config::testing::DirectOAuthProfile();
  auth::Credential old;
  old.AccessToken = "at-old";
  old.RefreshToken = "rt-old";
  old.ClientSecret = "kept-secret";
  old.ExpiresAt = 1893553445;
  // The credential is stored while the profile is still active, under that profile's generation
  // number. The mark below needs the same number, so it is taken from active and not from the
  // quarantined copy, where it becomes 0.
  StoreV2Credential("work", active, old);
  auth::KeyringVault vault;
  ASSERT_TRUE(auth::markCredentialMayHaveBeenSent(vault, "work", active.CredentialGeneration));
  // The configuration now says quarantined, with no generation and no expiry, while the vault
  // still holds the old credential. The program therefore has to find the secret through the
  // vault, as the profile no longer points to it.
  config::ProfileV2 quarantined = active;
  quarantined.State = "quarantined";
  quarantined.CredentialGeneration = 0;
  quarantined.ExpiresAt.clear();
  WriteV2(ConfigPath(), config::testing::DocumentWith({{"work", quarantined}}, "work"));

  auth::testing::CallbackPortLock port;
  TokenEndpoint();
  User(kAccount);
  // No secret on standard input: asking for one would fail the run.
  RunResult r =
      Quinda({"login", "--name", "work", "--oauth-mode", "direct", "-o", "json"}, Browser());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with(
      fmt::format("Reusing the existing OAuth consumer secret from the credential vault.\n"
                  "OAuth policy automation: {}.\n",
                  kEverydayDescription)))
      << r.err;

  auto exchanges = TokenRequests();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].Header("Authorization"),
            "Basic " + base64::StdEncode(active.OAuthClientID + ":kept-secret"));

  auto saved = SavedLogin();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->State, "active");
  EXPECT_EQ(saved->OAuthClientID, active.OAuthClientID);
  // The tokens are the new ones, with at-old and rt-old replaced, while the secret is carried over
  // into the new credential.
  ExpectStored("oauth-direct", "at-direct", "rt-direct", "kept-secret");
}

}  // namespace
}  // namespace quinda::testbed::e2e
