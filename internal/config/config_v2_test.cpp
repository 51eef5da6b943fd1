/*
 * Pins the version 2 rules to exact error texts, so a reworded message or a check that moves ahead
 * of another shows up as a failure. The table tests take a fixture or a bare OAuth profile, change
 * a few fields and pass it through RunProfileCases to validateProfileV2. Later tests give whole
 * documents to ValidateV2, compare profile fingerprints, and probe IsSimpleOAuth. Fixture
 * functions hand back a fresh profile on each call, so no case sees the changes of another.
 */
#include "internal/config/config_v2.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/config/testing.hpp"

namespace quinda::config {
namespace {

using namespace quinda::config::testing;

// One row of a table. The base is a plain function pointer rather than a stored profile, so the
// profile is built when the row runs and the mutation starts from untouched values. A wanted text
// is the whole message, compared for equality and not as a substring.
struct ProfileCase {
  const char* name;
  ProfileV2 (*base)();
  std::function<void(ProfileV2&)> mutate;
  const char* want;  // nullptr: valid
};

// Builds, mutates and validates each row in turn, naming the row in any failure. The function must
// return void, because the fatal assertion below leaves it with a bare return.
void RunProfileCases(const std::vector<ProfileCase>& cases) {
  for (const auto& c : cases) {
    ProfileV2 p = c.base();
    c.mutate(p);
    auto s = validateProfileV2(p);
    if (c.want == nullptr) {
      // The error is read only when the expectation fails, since the streamed part of the macro is
      // not evaluated on success; a valid status has no error to read.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      // Fatal on purpose of order: the next line reads the error, which exists only if validation
      // failed. A row that is wrongly accepted therefore ends its table, while a wrong message
      // lets the remaining rows run.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
}

auto none = [](ProfileV2&) {};

// The ground the tables stand on. Because each fixture passes unchanged, an error in a row built
// on one comes from that row's mutation and not from the fixture.
TEST(ValidateProfileV2, FixturesAreValid) {
  for (auto* make : {&APITokenProfile, &RepositoryTokenProfile, &WorkspaceTokenProfile,
                     &DirectOAuthProfile, &BrokerOAuthProfile, &SimpleOAuthProfile}) {
    auto s = validateProfileV2(make());
    EXPECT_TRUE(s) << s.error().Message();
  }
}

// Rules shown on the API-token fixture but not tied to its identity fields alone: policy, state,
// repository binding, expiry, lengths and generations. The date rows check the calendar and not
// just the shape: 2030 is not divisible by 4, so 29 February is refused, while 2028 is a leap year
// and passes. The fixture's active generation is 1, so a pending 1 collides and a pending 2 is
// accepted.
TEST(ValidateProfileV2, CommonRules) {
  RunProfileCases({
      {"bad policy", &APITokenProfile, [](ProfileV2& p) { p.Policy = "Read-only"; },
       "invalid profile policy \"Read-only\""},
      {"bad auth type", &APITokenProfile, [](ProfileV2& p) { p.AuthType = "basic"; },
       "unsupported auth type"},
      {"bad state", &APITokenProfile, [](ProfileV2& p) { p.State = "paused"; },
       "invalid profile state"},
      {"explicit active state", &APITokenProfile, [](ProfileV2& p) { p.State = "active"; },
       nullptr},
      {"half binding", &APITokenProfile, [](ProfileV2& p) { p.DefaultRepository = "a/b"; },
       "repository binding is incomplete"},
      {"binding bad uuid", &APITokenProfile,
       [](ProfileV2& p) {
         // The name has the right workspace/repository shape, so the refusal can come only from
         // the UUID. Both halves must be set, or the row would stop at the incomplete-binding
         // message of the row above.
         p.DefaultRepository = "a/b";
         p.RepositoryUUID = "aaaa";
       },
       "repository binding is invalid"},
      {"binding bad name", &APITokenProfile,
       [](ProfileV2& p) {
         // The reverse of the previous row: the UUID is good and the name has three segments where
         // two are allowed. Both faults share one message, so two rows are needed to cover them.
         p.DefaultRepository = "a/b/c";
         p.RepositoryUUID = kRepoUUID;
       },
       "repository binding is invalid"},
      {"expiry with fraction and offset", &APITokenProfile,
       [](ProfileV2& p) { p.ExpiresAt = "2030-02-28T23:59:59.123456+05:30"; }, nullptr},
      {"expiry without zone", &APITokenProfile,
       [](ProfileV2& p) { p.ExpiresAt = "2030-01-02T03:04:05"; }, "expires_at must be RFC3339"},
      {"expiry on a day that does not exist", &APITokenProfile,
       [](ProfileV2& p) { p.ExpiresAt = "2030-02-29T00:00:00Z"; }, "expires_at must be RFC3339"},
      {"expiry on a leap day", &APITokenProfile,
       [](ProfileV2& p) { p.ExpiresAt = "2028-02-29T00:00:00Z"; }, nullptr},
      {"user name of 2 bytes", &APITokenProfile, [](ProfileV2& p) { p.Username = "ab"; },
       "username length is invalid"},
      {"user name of 3 bytes", &APITokenProfile, [](ProfileV2& p) { p.Username = "abc"; }, nullptr},
      {"user name of 321 bytes", &APITokenProfile,
       [](ProfileV2& p) { p.Username = std::string(321, 'u'); }, "username length is invalid"},
      {"bad account uuid", &APITokenProfile, [](ProfileV2& p) { p.AccountUUID = "{x}"; },
       "account UUID is invalid"},
      {"negative generation", &APITokenProfile,
       [](ProfileV2& p) { p.PendingCredentialGeneration = -1; },
       "credential generations cannot be negative"},
      {"pending equals active", &APITokenProfile,
       [](ProfileV2& p) { p.PendingCredentialGeneration = 1; },
       "pending credential generation must differ from the active generation"},
      {"pending differs", &APITokenProfile, [](ProfileV2& p) { p.PendingCredentialGeneration = 2; },
       nullptr},
      {"active without generation", &APITokenProfile,
       [](ProfileV2& p) { p.CredentialGeneration = 0; },
       "active profile requires a credential generation"},
  });
}

// Each token type refuses the identity fields of the others, and one stray field is enough, even
// an integer such as OAuthStoreEpoch set to 1. For access tokens the boundary rows show that the
// resource kind decides which UUIDs must be present and which must agree. The braced upper-case
// UUID is refused by the boundary rule and not by the binding rule, so its form is accepted and
// the comparison with the resource is what fails.
TEST(ValidateProfileV2, APITokenAndAccessToken) {
  RunProfileCases({
      {"api token without account", &APITokenProfile, [](ProfileV2& p) { p.AccountUUID.clear(); },
       "API-token profile requires a verified account UUID and username"},
      {"api token without user", &APITokenProfile, [](ProfileV2& p) { p.Username.clear(); },
       "API-token profile requires a verified account UUID and username"},
      {"api token with resource", &APITokenProfile,
       [](ProfileV2& p) { p.ResourceKind = "workspace"; },
       "API-token profile contains fields from another authentication mode"},
      {"api token with oauth policy", &APITokenProfile,
       [](ProfileV2& p) { p.OAuthPolicy = "read-only"; },
       "API-token profile contains fields from another authentication mode"},
      {"access token with account", &RepositoryTokenProfile,
       [](ProfileV2& p) { p.AccountUUID = kAccountUUID; },
       "resource-token profile contains human or OAuth identity fields"},
      {"access token with oauth field", &RepositoryTokenProfile,
       [](ProfileV2& p) { p.OAuthStoreEpoch = 1; },
       "resource-token profile contains human or OAuth identity fields"},
      {"boundary incomplete", &RepositoryTokenProfile,
       [](ProfileV2& p) { p.WorkspaceUUID.clear(); }, "resource boundary is incomplete"},
      {"repository needs project", &RepositoryTokenProfile,
       [](ProfileV2& p) { p.ProjectUUID.clear(); }, "repository resource boundary is inconsistent"},
      {"repository binding must equal resource exactly", &RepositoryTokenProfile,
       [](ProfileV2& p) { p.RepositoryUUID = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"; },
       "repository resource boundary is inconsistent"},
      {"repository token unbound", &RepositoryTokenProfile,
       [](ProfileV2& p) {
         // Both halves of the binding go together, since clearing one would give the
         // incomplete-binding error. The resource fields stay, which shows that a repository token
         // needs its boundary but not a default repository.
         p.RepositoryUUID.clear();
         p.DefaultRepository.clear();
       },
       nullptr},
      {"workspace with project", &WorkspaceTokenProfile,
       [](ProfileV2& p) { p.ProjectUUID = kProjectUUID; },
       "workspace resource boundary is inconsistent"},
      {"workspace resource differs", &WorkspaceTokenProfile,
       [](ProfileV2& p) { p.ResourceUUID = kProjectUUID; },
       "workspace resource boundary is inconsistent"},
      {"project token", &WorkspaceTokenProfile,
       [](ProfileV2& p) {
         // A project boundary needs the resource UUID to equal the project UUID, with the
         // workspace UUID kept from the fixture. All three fields change because the fixture
         // describes a workspace, where a project UUID is refused.
         p.ResourceKind = "project";
         p.ResourceUUID = kProjectUUID;
         p.ProjectUUID = kProjectUUID;
       },
       nullptr},
      {"project mismatch", &WorkspaceTokenProfile,
       [](ProfileV2& p) {
         // ProjectUUID stays empty as in the workspace fixture, so the resource names a project
         // that the boundary does not confirm.
         p.ResourceKind = "project";
         p.ResourceUUID = kProjectUUID;
       },
       "project resource boundary is inconsistent"},
      {"unknown kind", &WorkspaceTokenProfile, [](ProfileV2& p) { p.ResourceKind = "team"; },
       "invalid resource kind"},
  });
}

// Covers the three OAuth shapes: direct, broker and simple. Direct and broker profiles refuse each
// other's fields, and the simple protocol has its own, coarser messages. The client ID limit is
// inclusive: 256 bytes pass and 257 fail. The thumbprint rows reject padding, a 44th character,
// and a last character whose unused bits are set, because 43 base64 characters carry 258 bits for
// a 256-bit digest and the two spare bits must be zero.
TEST(ValidateProfileV2, OAuth) {
  RunProfileCases({
      {"oauth without account", &DirectOAuthProfile, [](ProfileV2& p) { p.AccountUUID.clear(); },
       "OAuth profile requires a verified account UUID and no resource-token fields"},
      {"oauth with user name", &DirectOAuthProfile, [](ProfileV2& p) { p.Username = "alice"; },
       "OAuth profile requires a verified account UUID and no resource-token fields"},
      {"client id of 256 bytes", &DirectOAuthProfile,
       [](ProfileV2& p) { p.OAuthClientID = std::string(256, 'k'); }, nullptr},
      {"client id of 257 bytes", &DirectOAuthProfile,
       [](ProfileV2& p) { p.OAuthClientID = std::string(257, 'k'); },
       "direct OAuth profile is incomplete or contains broker fields"},
      {"direct endpoint other path", &DirectOAuthProfile,
       [](ProfileV2& p) { p.OAuthTokenURL = "https://bitbucket.org/site/oauth2/token"; },
       "direct OAuth profile is incomplete or contains broker fields"},
      {"direct with broker field", &DirectOAuthProfile,
       [](ProfileV2& p) { p.OAuthKeysetGeneration = 1; },
       "direct OAuth profile is incomplete or contains broker fields"},
      {"policy binding differs", &DirectOAuthProfile, [](ProfileV2& p) { p.OAuthPolicy = "admin"; },
       "OAuth protocol version or local policy binding is inconsistent"},
      {"simple protocol in direct mode", &DirectOAuthProfile,
       [](ProfileV2& p) { p.OAuthProtocolVersion = "quinda.oauth.simple.v1"; },
       "OAuth protocol version or local policy binding is inconsistent"},
      {"empty mode", &DirectOAuthProfile, [](ProfileV2& p) { p.OAuthMode.clear(); },
       "invalid OAuth mode"},
      {"broker with direct field", &BrokerOAuthProfile, [](ProfileV2& p) { p.OAuthClientID = "k"; },
       "broker OAuth profile contains direct-consumer fields"},
      {"broker origin not canonical", &BrokerOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerOrigin = "https://Broker.example.com"; },
       "broker OAuth origin is not canonical"},
      {"broker origin plain http on loopback", &BrokerOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerOrigin = "http://127.0.0.1:8080"; },
       "broker OAuth origin is not canonical"},
      {"broker issuer id too short", &BrokerOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerID = "short"; },
       "broker issuer or consumer generation identifier is invalid"},
      {"broker generation zero", &BrokerOAuthProfile, [](ProfileV2& p) { p.OAuthGrantVersion = 0; },
       "broker generation and epoch values must be positive"},
      {"thumbprint padded", &BrokerOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerRootJWKThumbprint += "="; },
       "broker issuer root thumbprint is invalid"},
      {"thumbprint of 44 characters", &BrokerOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerRootJWKThumbprint += "A"; },
       "broker issuer root thumbprint is invalid"},
      {"thumbprint with unused bits set", &BrokerOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerRootJWKThumbprint.back() = 'B'; },
       "broker issuer root thumbprint is invalid"},
      {"no scopes", &BrokerOAuthProfile, [](ProfileV2& p) { p.OAuthExpectedScopes->clear(); },
       "broker expected scopes are missing or exceed the limit"},
      {"65 scopes", &BrokerOAuthProfile,
       [](ProfileV2& p) {
         // Makes s000 to s064, 65 distinct names. The zero padding keeps them in byte order, since
         // without it s10 would sort before s9, so the count is the only rule this list breaks.
         p.OAuthExpectedScopes->clear();
         for (int i = 0; i < 65; ++i) p.OAuthExpectedScopes->push_back(fmt::format("s{:03}", i));
       },
       "broker expected scopes are missing or exceed the limit"},
      {"repeated scope", &BrokerOAuthProfile,
       [](ProfileV2& p) {
         // Equal neighbours get a message that names the scope, apart from the general ordering
         // error that the next row expects.
         p.OAuthExpectedScopes = std::vector<std::string>{"account", "account"};
       },
       "duplicate expected OAuth scope \"account\""},
      {"unsorted scopes", &BrokerOAuthProfile,
       [](ProfileV2& p) {
         // The two names are valid and distinct and only their order is wrong. Validation refuses
         // the list and does not sort it, so whoever builds a profile has to sort first.
         p.OAuthExpectedScopes = std::vector<std::string>{"repository", "account"};
       },
       "expected OAuth scopes must be sorted and unique"},
      {"scope with digit first", &BrokerOAuthProfile,
       [](ProfileV2& p) { p.OAuthExpectedScopes = std::vector<std::string>{"1account"}; },
       "invalid expected OAuth scope \"1account\""},
      {"scope with capital", &BrokerOAuthProfile,
       [](ProfileV2& p) { p.OAuthExpectedScopes = std::vector<std::string>{"Account"}; },
       "invalid expected OAuth scope \"Account\""},
      {"unknown mode", &BrokerOAuthProfile, [](ProfileV2& p) { p.OAuthMode = "team"; },
       "invalid OAuth mode"},
      {"simple hosted official origin", &SimpleOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerOrigin = std::string(kHostedBrokerOrigin); }, nullptr},
      {"simple organization origin", &SimpleOAuthProfile,
       [](ProfileV2& p) {
         // The mode has to change along with the origin: the same origin under mode "official" is
         // refused two rows below.
         p.OAuthMode = "organization";
         p.OAuthIssuerOrigin = "https://sso.example.org";
       },
       nullptr},
      {"simple organization on loopback http", &SimpleOAuthProfile,
       [](ProfileV2& p) {
         // Plain http on loopback is accepted for a simple organization login, although the broker
         // fixture is refused with this very origin earlier in the table. The two protocols do not
         // share one origin rule.
         p.OAuthMode = "organization";
         p.OAuthIssuerOrigin = "http://127.0.0.1:8080";
       },
       nullptr},
      {"simple official with other origin", &SimpleOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerOrigin = "https://sso.example.org"; },
       "simple OAuth origin, policy or scopes are invalid"},
      {"simple origin with trailing slash", &SimpleOAuthProfile,
       [](ProfileV2& p) {
         // Organization mode is set so that the trailing slash is what fails. Under "official"
         // this host would be refused with or without it.
         p.OAuthMode = "organization";
         p.OAuthIssuerOrigin = "https://sso.example.org/";
       },
       "simple OAuth origin, policy or scopes are invalid"},
      {"simple policy differs", &SimpleOAuthProfile, [](ProfileV2& p) { p.OAuthPolicy = "admin"; },
       "simple OAuth origin, policy or scopes are invalid"},
      {"simple without scopes", &SimpleOAuthProfile,
       [](ProfileV2& p) { p.OAuthExpectedScopes->clear(); },
       "simple OAuth origin, policy or scopes are invalid"},
      {"simple with enrollment field", &SimpleOAuthProfile,
       [](ProfileV2& p) { p.OAuthIssuerID = "issuer_0123456789ab"; },
       "simple OAuth profile contains unsupported consumer or enrollment fields"},
      {"simple with repeated scope", &SimpleOAuthProfile,
       [](ProfileV2& p) {
         // The same list as in the broker row, but the simple protocol reports it with one message
         // for invalid, unsorted and repeated scopes, and does not name the scope.
         p.OAuthExpectedScopes = std::vector<std::string>{"account", "account"};
       },
       "simple OAuth scopes must be valid, sorted and unique"},
  });
}

// The two states in which a login is kept but not usable as active. Reauthorization is open only
// to an OAuth login with no mode; quarantine takes any auth type and relaxes some identity rules,
// but still refuses mixed or half-filled field groups.
TEST(ValidateProfileV2, ReauthorizationAndQuarantine) {
  // The least an unclassified OAuth login holds: auth type and policy. It is not a valid active
  // profile, so each row that uses it sets a state.
  auto bareOAuth = []() {
    ProfileV2 p;
    p.AuthType = "oauth";
    p.Policy = "read-only";
    return p;
  };
  // ProfileCase::base holds a plain function pointer, and only a lambda without captures converts
  // to one, so bareOAuth must not capture anything.
  static ProfileV2 (*bare)() = +bareOAuth;
  RunProfileCases({
      {"reauthorization bare", bare,
       [](ProfileV2& p) {
         // A nonzero generation is accepted in this state, in contrast to quarantine, where the
         // generation must be 0.
         p.State = "reauthorization_required";
         p.CredentialGeneration = 9;
       },
       nullptr},
      {"reauthorization with user", bare,
       [](ProfileV2& p) {
         // One identity field is enough to leave the bare shape that this state demands.
         p.State = "reauthorization_required";
         p.Username = "alice";
       },
       "reauthorization-required profile must be OAuth without a classified OAuth mode"},
      {"reauthorization api token", &APITokenProfile,
       [](ProfileV2& p) {
         // The user name is cleared so that this row does not just repeat the one above. What is
         // left is still an API-token login, and the state is refused for it.
         p.State = "reauthorization_required";
         p.Username.clear();
       },
       "reauthorization-required profile must be OAuth without a classified OAuth mode"},
      {"quarantined with generation", &APITokenProfile,
       [](ProfileV2& p) { p.State = "quarantined"; },
       "quarantined profile cannot have an active credential generation"},
      {"quarantined unclassified oauth", bare, [](ProfileV2& p) { p.State = "quarantined"; },
       nullptr},
      {"quarantined partial oauth", bare,
       [](ProfileV2& p) {
         // Without a mode the OAuth fields must all be absent. A policy binding alone, even one
         // equal to Policy, makes the profile partial.
         p.State = "quarantined";
         p.OAuthPolicy = "read-only";
       },
       "unclassified quarantined OAuth profile contains partial OAuth fields"},
      {"quarantined oauth with resource", bare,
       [](ProfileV2& p) {
         // Leaves the OAuth fields empty, so the refusal comes from the access-token field and
         // carries the message about mixed authentication modes.
         p.State = "quarantined";
         p.ResourceKind = "workspace";
       },
       "quarantined OAuth profile contains fields from another authentication mode"},
      {"quarantined direct", &DirectOAuthProfile,
       [](ProfileV2& p) {
         // Quarantine needs the generation put back to 0, because the fixtures carry an active
         // one. The rows below that start from a complete fixture do the same, so they reach the
         // rule they are about.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
       },
       nullptr},
      {"quarantined direct incomplete", &DirectOAuthProfile,
       [](ProfileV2& p) {
         // Once a mode is set, quarantine still asks for the complete field group of that mode;
         // here the token URL is missing.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
         p.OAuthTokenURL.clear();
       },
       "quarantined direct OAuth profile is incomplete"},
      {"quarantined policy binding", &DirectOAuthProfile,
       [](ProfileV2& p) {
         // The mode stays "direct" while the protocol string is neither of the two known versions.
         // Quarantine reports this with its own wording, so it cannot be confused with the
         // active-state rule.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
         p.OAuthProtocolVersion = "quinda.oauth.v2";
       },
       "quarantined OAuth protocol version or policy binding is inconsistent"},
      {"quarantined broker with direct field", &BrokerOAuthProfile,
       [](ProfileV2& p) {
         // The token URL is just "x": its presence in a broker profile is the fault, and its form
         // is not what the message is about.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
         p.OAuthTokenURL = "x";
       },
       "quarantined broker OAuth profile contains direct-consumer fields"},
      {"quarantined unknown mode", &BrokerOAuthProfile,
       [](ProfileV2& p) {
         // An unknown mode is refused even here. Quarantine accepts an empty mode as unclassified,
         // but not a mode it does not know.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
         p.OAuthMode = "other";
       },
       "invalid quarantined OAuth mode"},
      {"quarantined simple", &SimpleOAuthProfile,
       [](ProfileV2& p) {
         p.State = "quarantined";
         p.CredentialGeneration = 0;
       },
       nullptr},
      {"quarantined api token without account", &APITokenProfile,
       [](ProfileV2& p) {
         // An active API token must have an account UUID; a quarantined one may lack it. The next
         // row shows that the user name is not optional in the same way.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
         p.AccountUUID.clear();
       },
       nullptr},
      {"quarantined api token without user", &APITokenProfile,
       [](ProfileV2& p) {
         // The account UUID stays and the user name goes, the mirror of the previous row, and this
         // time the profile is refused.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
         p.Username.clear();
       },
       "quarantined API-token profile is structurally inconsistent"},
      {"quarantined access token bare", &WorkspaceTokenProfile,
       [](ProfileV2& p) {
         // Replaces the whole fixture, so neither boundary nor generation is left. A quarantined
         // access token may have no resource boundary at all.
         p = ProfileV2{};
         p.AuthType = "access-token";
         p.Policy = "admin";
         p.State = "quarantined";
       },
       nullptr},
      {"quarantined access token bad boundary", &WorkspaceTokenProfile,
       [](ProfileV2& p) {
         // A boundary that is present must still be consistent. The extra project UUID gives the
         // same message as for an active workspace token.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
         p.ProjectUUID = kProjectUUID;
       },
       "workspace resource boundary is inconsistent"},
      {"quarantined access token with user", &WorkspaceTokenProfile,
       [](ProfileV2& p) {
         // The boundary is left intact, so the user name alone causes the refusal.
         p.State = "quarantined";
         p.CredentialGeneration = 0;
         p.Username = "alice";
       },
       "quarantined resource-token profile contains human or OAuth fields"},
  });
}

// The document rules from the outside in: envelope, active profile, then each profile. Each
// variant is copied from the empty default or built anew, so one fault is tested at a time.
TEST(ValidateV2, Envelope) {
  ConfigV2 c = DefaultV2();
  EXPECT_TRUE(ValidateV2(c));

  // Resetting the optional is not the same as an empty map: the default document just passed with
  // an empty map, and the absent one is refused.
  ConfigV2 absent = c;
  absent.Profiles.reset();
  EXPECT_EQ(ValidateV2(absent).error().Message(), "invalid v2 config envelope");

  ConfigV2 wrong = c;
  wrong.SchemaVersion = "quinda.config.v1";
  EXPECT_EQ(ValidateV2(wrong).error().Message(), "invalid v2 config envelope");

  // Fills the document to kMaxProfiles, 128 entries named p0 to p127, which still passes. The
  // entry added next is the 129th and breaks the envelope rule, although the profile itself is
  // valid.
  ConfigV2 many = c;
  for (int i = 0; i < 128; ++i) (*many.Profiles)[fmt::format("p{}", i)] = APITokenProfile();
  EXPECT_TRUE(ValidateV2(many));
  (*many.Profiles)["one-more"] = APITokenProfile();
  EXPECT_EQ(ValidateV2(many).error().Message(), "invalid v2 config envelope");

  // The name is well formed but no profile has it, so the lookup fails. The only profile is
  // "work".
  ConfigV2 active = DocumentWith({{"work", APITokenProfile()}}, "home");
  EXPECT_EQ(ValidateV2(active).error().Message(), "active profile \"home\" does not exist");
  // This name is both malformed and missing from the map. Expecting the name message fixes the
  // order: the form is checked before the lookup.
  active.ActiveProfile = "bad name";
  EXPECT_EQ(ValidateV2(active).error().Message(),
            "profile name may contain only letters, numbers, dot, dash, and underscore");
  active.ActiveProfile = "work";
  EXPECT_TRUE(ValidateV2(active));

  // An error inside a profile keeps its own text and gains the profile name in front, so the user
  // can tell which login is at fault.
  ProfileV2 broken = APITokenProfile();
  broken.Username.clear();
  ConfigV2 bad = DocumentWith({{"work", broken}});
  EXPECT_EQ(ValidateV2(bad).error().Message(),
            "profile \"work\": API-token profile requires a verified account UUID and username");
  // A bad map key is reported with the profile prefix, while the same fault in ActiveProfile above
  // comes without one.
  ConfigV2 badName = DocumentWith({{"a:b", APITokenProfile()}});
  EXPECT_EQ(ValidateV2(badName).error().Message(),
            "profile \"a:b\": profile name may contain only letters, numbers, dot, dash, and "
            "underscore");
}

// Guards the canonical form itself. Renaming a JSON member or changing when one is omitted alters
// these values, and fingerprints computed earlier would no longer match.
TEST(ProfileV2Hash, MatchesFixtures) {
  // SHA-256 of the canonical JSON, computed independently of this code.
  EXPECT_EQ(ProfileV2Hash(APITokenProfile()).value(),
            "ht6A9nLYN5bv-o76KUPFDn5UHk9JneiB6D1IWL8y0DQ");
  EXPECT_EQ(ProfileV2Hash(BrokerOAuthProfile()).value(),
            "rAEnRIrRCkkjszaVh5XMV3LTbwfS9sbqUCrPYrCu09s");
  // Setting only the pending generation changes the plain hash, while the credential hash returns
  // to the value of the untouched broker fixture. That holds because a pending generation of 0 is
  // omitted from the JSON, just as in the fixture.
  ProfileV2 pending = BrokerOAuthProfile();
  pending.PendingCredentialGeneration = 8;
  EXPECT_EQ(ProfileV2Hash(pending).value(), "yephCW2ZzQSHmfvEChbmTV9slY11PRsxktcbp7FrO6A");
  EXPECT_EQ(CredentialProfileV2Hash(pending).value(),
            "rAEnRIrRCkkjszaVh5XMV3LTbwfS9sbqUCrPYrCu09s");
}

TEST(ProfileV2Hash, EveryOtherFieldCounts) {
  ProfileV2 a = DirectOAuthProfile();
  ProfileV2 b = a;
  b.State = "active";  // an explicit "active" is a different member set
  EXPECT_NE(ProfileV2Hash(a).value(), ProfileV2Hash(b).value());
  // Starts again from the original so that the state set above does not cause the difference. Only
  // the pending generation is left out of the credential hash; the active one counts.
  b = a;
  b.CredentialGeneration = 4;
  EXPECT_NE(CredentialProfileV2Hash(a).value(), CredentialProfileV2Hash(b).value());
  // SHA-256 gives 256 bits at 6 bits a character, so 42 characters hold 252 bits and a 43rd holds
  // the last 4.
  EXPECT_EQ(ProfileV2Hash(a).value().size(), 43u);
}

// 9007199254740992 is 2 to the power 53, the first value past the range in which a double can tell
// every integer from its neighbours. The hash must fail there, since two different numbers could
// otherwise share one canonical form; one less is still accepted.
TEST(ProfileV2Hash, UnsafeIntegerFails) {
  ProfileV2 p = BrokerOAuthProfile();
  p.OAuthStoreEpoch = 9007199254740992;
  EXPECT_FALSE(ProfileV2Hash(p));
  p.OAuthStoreEpoch = 9007199254740991;
  EXPECT_TRUE(ProfileV2Hash(p));
}

// Both conditions are needed. The first refusal keeps the simple protocol but has the wrong mode;
// the broker fixture is refused although its mode is a broker one, because its protocol differs.
TEST(IsSimpleOAuth, NeedsProtocolAndBrokerMode) {
  EXPECT_TRUE(IsSimpleOAuth(SimpleOAuthProfile()));
  ProfileV2 p = SimpleOAuthProfile();
  p.OAuthMode = "direct";
  EXPECT_FALSE(IsSimpleOAuth(p));
  EXPECT_FALSE(IsSimpleOAuth(BrokerOAuthProfile()));
}

}  // namespace
}  // namespace quinda::config
