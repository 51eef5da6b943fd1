// The `login` command's surface: definition, flags, selection rules, secret
// input and the organisation-origin prompt.
#include "internal/app/auth/login_command.hpp"

#include <cctype>

#include "internal/app/auth/login_commit.hpp"
#include "internal/app/session/session.hpp"
#include "internal/app/shell/prompts.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/store.hpp"
#include "internal/oauthwire/origin.hpp"
#include "internal/sys/terminal.hpp"

namespace quinda::app {
namespace {

// For flags that are each valid but contradict one another. A single bad value is reported as a
// field error instead, which names the flag.
quinda::unexpected<Error> modeConflict(std::string message) {
  return clierr::Fail(clierr::New("auth_mode_conflict", std::move(message), 2));
}

// Overwrites a buffer that held secret bytes before it goes.
void wipe(std::string& s) {
  // The writes go through a volatile pointer because the compiler could otherwise drop them as
  // dead stores just before the clear. The clear comes last, since it sets the size that bounds
  // the loop to zero.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Ctrl-C at the hidden prompt (a signal, as the terminal keeps its signal
// keys there) and an interrupt while piped input is awaited end the read with
// a cancellation: that is a cancelled prompt, like every other.
Error secretReadError(const Error& err) {
  return err.Is(Canceled()) ? promptCanceled() : err;
}

// Shared by the answers that hold no single origin, so that they all read as the same field error
// on oauth-broker.
Error originRequired() {
  return clierr::ToError(
      clierr::Field("oauth-broker", "an organization service origin is required"));
}

}  // namespace

// Works from the general to the specific: the type, then the private-consumer alias, then the
// default mode, then what each mode refuses. The first broken rule is the one reported. An empty
// type is refused here, so the caller must settle it beforehand.
Result<std::string> validateLoginSelection(std::string_view type, std::string_view mode,
                                           std::string_view broker, std::string_view client_id,
                                           bool private_consumer, std::string_view authorize_url,
                                           std::string_view token_url) {
  if (type != "api-token" && type != "access-token" && type != "oauth") {
    return clierr::Fail(clierr::Field("type", "expected api-token, access-token, or oauth"));
  }
  if (type != "oauth") {
    // Token types have no OAuth mode, so any OAuth setting is a conflict rather than being
    // silently ignored. The empty string returned below means "no mode" and is a success.
    if (!mode.empty() || !broker.empty() || !client_id.empty() || !authorize_url.empty() ||
        !token_url.empty() || private_consumer) {
      return modeConflict("OAuth flags cannot be combined with --type " + std::string(type));
    }
    return std::string();
  }
  std::string effective(mode);
  // The alias is resolved before the default is filled in. With no mode, --oauth-private-consumer
  // gives "direct"; if "official" were filled in first, the same flag alone would be refused as a
  // conflict.
  if (private_consumer) {
    if (!effective.empty() && effective != "direct") {
      return modeConflict("--oauth-private-consumer is an alias for --oauth-mode direct");
    }
    effective = "direct";
  }
  if (effective.empty()) effective = "official";
  // Direct mode accepts the client id and both endpoint URLs in any combination; only a broker
  // contradicts it, as this mode does not go through one.
  if (effective == "direct") {
    if (!broker.empty()) return modeConflict("direct OAuth does not accept --oauth-broker");
    return effective;
  }
  if (effective == "official") {
    // Official mode takes none of the overrides, so a custom broker or client id needs an explicit
    // mode and cannot slip in under the default.
    if (!broker.empty() || !client_id.empty() || !authorize_url.empty() || !token_url.empty()) {
      return modeConflict(
          "official OAuth does not accept organization or direct-consumer overrides");
    }
    return effective;
  }
  if (effective == "organization") {
    // The missing broker is reported before the conflicting overrides: organization mode with a
    // client id and no broker gives the field error on oauth-broker, not auth_mode_conflict.
    if (broker.empty()) {
      return clierr::Fail(clierr::Field("oauth-broker", "is required for organization OAuth"));
    }
    if (!client_id.empty() || !authorize_url.empty() || !token_url.empty()) {
      return modeConflict("organization OAuth does not accept direct-consumer overrides");
    }
    return effective;
  }
  // Modes are compared byte for byte, so "Official" ends up here.
  return clierr::Fail(clierr::Field("oauth-mode", "expected official, organization, or direct"));
}

// The two branches differ only in how they fill raw; the length check, trimming and empty check
// after them apply to both. A result is never empty and never longer than kMaxSecretBytes.
Result<std::string> readSecret(const Context& ctx, InputStream& in, output::Sink& out,
                               std::string_view label) {
  std::string raw;
  if (isTerminalReader(in)) {
    // If the label cannot be written, nothing is read, as the person would otherwise face a hidden
    // prompt without knowing what to type.
    if (Status s = writeAll(out, label); !s) return Fail(s.error());
    // One byte more than the limit, so that an over-long line is told apart
    // from one of exactly the limit.
    auto line = sys::ReadHiddenLine(ctx, *in.Descriptor(), kMaxSecretBytes + 1);
    (void)writeAll(out, "\n");
    if (!line) return Fail(secretReadError(line.error()));
    raw = std::move(*line);
  } else {
    // At most one byte past the limit is read; whatever follows stays unread.
    char buf[4096];
    // The condition keeps the subtraction below from reaching zero or wrapping. With full reads,
    // sixteen chunks of 4096 bytes make 65536; the seventeenth then asks for 65536 + 1 - 65536 = 1
    // byte, and if that byte arrives the size is 65537 and the loop ends.
    while (raw.size() <= kMaxSecretBytes) {
      size_t want = std::min(sizeof buf, kMaxSecretBytes + 1 - raw.size());
      auto n = in.ReadWithin(ctx, buf, want);
      if (!n) {
        wipe(raw);
        return Fail(secretReadError(n.error()));
      }
      // A read of zero bytes is the end of input, so a short read alone does not stop the loop.
      if (*n == 0) break;
      raw.append(buf, *n);
    }
    // The chunk buffer still holds the last bytes read, so it is overwritten too, through volatile
    // for the same reason as in wipe.
    volatile char* p = buf;
    for (size_t i = 0; i < sizeof buf; ++i) p[i] = 0;
  }
  // The length is checked before trimming, so surrounding whitespace counts: 65536 characters
  // followed by a newline are refused.
  if (raw.size() > kMaxSecretBytes) {
    wipe(raw);
    return clierr::Fail(
        clierr::New("secret_too_long", "secret cannot be longer than 65536 bytes", 2));
  }
  // The trimmed text is copied into its own string before raw is wiped; the other order would
  // leave nothing to copy. Only the ends are trimmed, so "tok en" keeps its inner space.
  std::string secret(ascii::TrimSpace(raw));
  wipe(raw);
  if (secret.empty()) {
    return clierr::Fail(clierr::New("secret_required", "secret cannot be empty", 2));
  }
  return secret;
}

// Reads one line and insists on exactly one word in it, then lets oauthwire::Origin judge that
// word. Apart from a cancelled prompt, each failure is a field error on oauth-broker.
Result<std::string> promptBrokerOrigin(InputStream& in, output::Sink& out) {
  auto line = readPromptLine(in, out, "Trusted organization OAuth service origin", "", false);
  // A cancelled prompt is the person's answer, not a missing origin.
  if (!line && clierr::Exit(line.error()) == 130) return Fail(line.error());
  // Any read failure other than a cancellation is treated like a missing answer.
  if (!line) return Fail(originRequired());
  std::string_view s = *line;
  // Finds the first run of non-space characters as [b, e). For two leading spaces and an origin, b
  // is 2 and e is the end of the origin; for a blank line both stop at the end and the word is
  // empty.
  size_t b = 0;
  while (b < s.size() && ascii::IsSpace(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !ascii::IsSpace(s[e])) ++e;
  std::string_view word = s.substr(b, e - b);
  // Anything but whitespace after the first word means a second answer, such as two origins on one
  // line. It is refused rather than guessing which one was meant.
  for (size_t i = e; i < s.size(); ++i) {
    if (!ascii::IsSpace(s[i])) return Fail(originRequired());
  }
  if (word.empty()) return Fail(originRequired());
  auto origin = oauthwire::Origin(word);
  if (!origin) {
    return clierr::Fail(clierr::Field("oauth-broker", origin.error().Message()));
  }
  return *origin;
}

// Several members hold app by reference, so the record, and any command built from it, must not
// outlive the application object. Filling the record runs no sign-in and opens no connection; that
// waits until a member is called.
loginDependencies productionLoginDependencies(App& app) {
  loginDependencies d;
  d.load = [&app] { return app.loadRuntime(); };
  d.brokerLogin = [](const Context& ctx, std::string_view origin, std::string_view policy,
                     bool open, std::ostream* messages) {
    return auth::BrokerOAuthLogin(ctx, origin, policy, open, messages);
  };
  d.directLogin = [](const Context& ctx, const auth::OAuthLoginOptions& options) {
    return auth::OAuthLogin(ctx, options);
  };
  d.resolveClientID = [](std::string_view flag, std::string_view policy) {
    return auth::ResolveOAuthClientID(flag, policy);
  };
  // Each call makes a new vault object, so callers share nothing through the pointer itself.
  d.vault = [] { return std::make_shared<auth::KeyringVault>(); };
  d.client = [](const auth::Credential& credential) {
    return bitbucket::Client::New(buildVersion, makeSessionCredential(credential));
  };
  d.commitV2 = [&app](const Context& ctx, const config::RuntimeConfig& baseline,
                      const std::string& name, const config::ProfileV2& profile,
                      const auth::Credential& credential) {
    return commitV2Login(app, ctx, baseline, name, profile, credential);
  };
  d.lock = [](const Context& ctx, const std::string& name) {
    return auth::AcquireProfileTransactionAt(ctx, "", name);
  };
  d.loadV1 = [] { return config::Load(); };
  d.saveV1 = [](const Context&, const config::Config& cfg) { return config::Save(cfg); };
  d.saveLabel = accountLabelFile();
  d.now = [] { return std::chrono::system_clock::now(); };
  return d;
}

namespace {

// The two flags the run asks whether they were given.
struct loginFlagHandles {
  // These point at flags owned by the command's flag set and are valid only as long as that
  // command.
  const cli::Flag* name;
  const cli::Flag* policy;
};

// The login flags, bound to the command's own storage.
loginFlagHandles addLoginFlags(cli::FlagSet& f, loginFlags& flags) {
  // The address of this flag is kept while more flags are added, so the flag set must not move the
  // flags it already holds.
  const cli::Flag& name = f.String("name", '\0', "", "profile name", &flags.name);
  // The word lists are static, so they still exist when a completion is asked for after this
  // function has returned.
  static constexpr std::string_view kTypes[] = {"oauth", "api-token", "access-token"};
  static constexpr std::string_view kResourceKinds[] = {"repository", "project", "workspace"};
  static constexpr std::string_view kOAuthModes[] = {"official", "organization", "direct"};
  // The flag's own default is empty although the help names oauth. Parsing leaves the value empty
  // when the flag is absent, and it has to be settled before validateLoginSelection sees it.
  f.String("type", '\0', "", "credential type: oauth (default), api-token, or access-token",
           &flags.type)
      .SetCompletion(wordCompletion(kTypes));
  f.String("username", '\0', "", "email/username for API tokens", &flags.username);
  cli::Flag& policy = f.String(
      "policy", '\0', "",
      "permissions: automation, review-write, read-only, or admin (interactive login asks)",
      &flags.policy);
  policy.SetCompletion(wordCompletion(kPolicyNames));
  f.String("bind-repo", '\0', "", "bind profile to workspace/repository", &flags.bindRepo);
  f.String("expected-repo-uuid", '\0', "", "required repository UUID expectation",
           &flags.expectedRepoUUID);
  f.String("expected-account-uuid", '\0', "", "expected Bitbucket account UUID",
           &flags.expectedAccountUUID);
  f.String("resource-kind", '\0', "", "resource token kind: repository, project, or workspace",
           &flags.resourceKind)
      .SetCompletion(wordCompletion(kResourceKinds));
  f.String("resource-uuid", '\0', "", "immutable resource-token UUID", &flags.resourceUUID);
  f.String("workspace-uuid", '\0', "", "immutable parent workspace UUID", &flags.workspaceUUID);
  f.String("project-uuid", '\0', "", "immutable parent project UUID", &flags.projectUUID);
  f.String("oauth-client-id", '\0', "", "advanced public/private OAuth consumer override",
           &flags.oauthClientID);
  f.String("oauth-mode", '\0', "", "OAuth mode: official, organization, or direct",
           &flags.oauthMode)
      .SetCompletion(wordCompletion(kOAuthModes));
  f.String("oauth-broker", '\0', "", "organization OAuth broker origin", &flags.oauthBroker);
  f.String("oauth-authorize-url", '\0', "", "OAuth authorization URL", &flags.oauthAuthorizeURL);
  f.String("oauth-token-url", '\0', "", "OAuth token URL", &flags.oauthTokenURL);
  f.Bool("oauth-private-consumer", '\0', false,
         "advanced: prompt for a private OAuth consumer secret", &flags.oauthPrivateConsumer);
  f.Bool("no-browser", '\0', false, "print and manually open the authorization URL",
         &flags.noBrowser);
  f.Bool("yes", '\0', false, "confirm a profile security-binding change", &flags.yes);
  return {&name, &policy};
}

}  // namespace

// Builds a separate instance on each call, with its own flag storage and its own copy of the
// dependencies in the run closure.
std::unique_ptr<cli::Command> authLoginCommand(App& app, loginDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("login");
  cmd->SetShort("Sign in with Bitbucket and choose what Quinda can do")
      .SetLong(
          "Sign in with Bitbucket and choose what Quinda can do.\n"
          "\n"
          "Give the saved login a name you recognize, such as work. After signing in,\n"
          "Quinda shows the Bitbucket account separately from that saved-login name.\n"
          "Use quinda auth list to find saved logins and quinda auth doctor to check one.")
      .SetExample("  quinda login\n  quinda login --name work --policy automation")
      .SetArgs(cli::NoArgs());

  // Each instance owns its flag storage; the command keeps it alive.
  auto flags = std::make_shared<loginFlags>();
  // The flags are bound to addresses inside the shared record, so the record must exist first and
  // must not be replaced, only assigned to.
  const loginFlagHandles given = addLoginFlags(cmd->Flags(), *flags);

  // Whether a flag was given is the parser's to know; the command keeps the
  // two flags it asks about.
  cmd->SetRun([&app, flags, name = given.name, policy = given.policy, deps = std::move(deps)](
                  cli::Command& c, const std::vector<std::string>&) {
    // The run works on a copy, so the bound storage stays as parsed until the run is over.
    loginFlags run = *flags;
    run.policyGiven = policy->Changed();
    run.nameGiven = name->Changed();
    // The status is held back until the flags are written, so the settled values are recorded for
    // a failed run as well as a successful one.
    Status s = runLogin(app, c.Ctx(), run, deps);
    // The settled values go back to the flag record, as the run left them.
    *flags = run;
    return s;
  });
  return cmd;
}

}  // namespace quinda::app
