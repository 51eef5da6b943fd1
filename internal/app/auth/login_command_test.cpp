/*
 * Tests the login command's surface without signing in: the rules that pick an OAuth mode, reading
 * a secret, the origin prompt and the set of flags. The selection rules and the prompt run from
 * tables of cases, with failures compared as code, message and exit code together. Input comes
 * from strings and output goes to string sinks, so the secret tests take the piped path and the
 * hidden terminal prompt is not exercised here.
 */
#include "internal/app/auth/login_command.hpp"

#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"
#include "internal/app/shell/streams.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

// One call of validateLoginSelection and its outcome. want_mode matters only when want is the
// default Failure, which stands for success.
struct SelectionCase {
  std::string name;
  std::string type, mode, broker, client;
  bool private_consumer = false;
  std::string authorize, token;
  std::string want_mode;
  Failure want;
};

// Covers each type and mode with accepted and refused combinations. Cases that break two rules at
// once, such as organization mode with a client id but no broker, pin down which error is reported
// first.
TEST(LoginSelection, Rules) {
  const Failure none{};
  const std::vector<SelectionCase> cases = {
      {"default oauth is official", "oauth", "", "", "", false, "", "", "official", none},
      {"token types have no mode", "api-token", "", "", "", false, "", "", "", none},
      {"unknown type",
       "app-password",
       "",
       "",
       "",
       false,
       "",
       "",
       "",
       {"invalid_type", "type: expected api-token, access-token, or oauth", 2}},
      {"token with oauth mode",
       "api-token",
       "direct",
       "",
       "",
       false,
       "",
       "",
       "",
       {"auth_mode_conflict", "OAuth flags cannot be combined with --type api-token", 2}},
      {"access token with private consumer",
       "access-token",
       "",
       "",
       "",
       true,
       "",
       "",
       "",
       {"auth_mode_conflict", "OAuth flags cannot be combined with --type access-token", 2}},
      {"private consumer alone is direct", "oauth", "", "", "", true, "", "", "direct", none},
      {"private consumer with official",
       "oauth",
       "official",
       "",
       "",
       true,
       "",
       "",
       "",
       {"auth_mode_conflict", "--oauth-private-consumer is an alias for --oauth-mode direct", 2}},
      {"direct refuses a broker",
       "oauth",
       "direct",
       "https://b.example",
       "",
       false,
       "",
       "",
       "",
       {"auth_mode_conflict", "direct OAuth does not accept --oauth-broker", 2}},
      {"direct takes client and endpoints", "oauth", "direct", "", "id", false, "a", "t", "direct",
       none},
      {"official refuses a client id",
       "oauth",
       "official",
       "",
       "id",
       false,
       "",
       "",
       "",
       {"auth_mode_conflict",
        "official OAuth does not accept organization or direct-consumer overrides", 2}},
      {"organization needs a broker first",
       "oauth",
       "organization",
       "",
       "id",
       false,
       "",
       "",
       "",
       {"invalid_oauth-broker", "oauth-broker: is required for organization OAuth", 2}},
      {"organization refuses a client id",
       "oauth",
       "organization",
       "https://b.example",
       "id",
       false,
       "",
       "",
       "",
       {"auth_mode_conflict", "organization OAuth does not accept direct-consumer overrides", 2}},
      {"organization with broker", "oauth", "organization", "https://b.example", "", false, "", "",
       "organization", none},
      {"mode is case sensitive",
       "oauth",
       "Official",
       "",
       "",
       false,
       "",
       "",
       "",
       {"invalid_oauth-mode", "oauth-mode: expected official, organization, or direct", 2}},
  };
  for (const auto& c : cases) {
    auto got = validateLoginSelection(c.type, c.mode, c.broker, c.client, c.private_consumer,
                                      c.authorize, c.token);
    // A default Failure in the table means the call must succeed; an empty want_mode is then a
    // real expectation, as for the token types.
    if (c.want == none) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want_mode) << c.name;
    } else {
      // A result that unexpectedly succeeded becomes an empty Status, so the comparison fails
      // cleanly instead of asking a success for its error.
      EXPECT_EQ(FailureOf(got ? Status{} : Status(Fail(got.error()))), c.want) << c.name;
    }
  }
}

// Feeds the text as piped input. The label is still passed, so the caller can check through out
// that it was not written.
Result<std::string> secretFrom(std::string input, output::StringSink& out) {
  StringInput in(std::move(input));
  return readSecret(Context::Background(), in, out, "API token: ");
}

// The label belongs to the terminal prompt only; writing it for piped input would mix it into a
// script's output. The space inside the token survives, as only the ends are trimmed.
TEST(ReadSecret, PipedInputIsTrimmedAndNoLabelIsWritten) {
  output::StringSink out;
  auto got = secretFrom("  tok en\t\n", out);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "tok en");
  EXPECT_EQ(out.str(), "");
}

TEST(ReadSecret, EmptyAndOverlongInputAreRefused) {
  output::StringSink out;
  // Input of whitespace alone is not empty when read; it becomes so after trimming, and that is
  // when it is refused.
  EXPECT_EQ(FailureOf(Status(Fail(secretFrom(" \n\t ", out).error()))),
            (Failure{"secret_required", "secret cannot be empty", 2}));

  // Exactly the limit passes, whitespace around it included in the count.
  std::string limit(kMaxSecretBytes, 'a');
  // The string has no trailing newline, because a newline would count as byte 65537 and turn this
  // into the refused case.
  auto at = secretFrom(limit, out);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), kMaxSecretBytes);

  // One byte more is refused instead of being cut to a token that fails later.
  auto over = secretFrom(limit + "b", out);
  // The extra character is not whitespace, so trimming could not bring the secret back under the
  // limit.
  ASSERT_FALSE(over);
  EXPECT_EQ(FailureOf(Status(Fail(over.error()))),
            (Failure{"secret_too_long", "secret cannot be longer than 65536 bytes", 2}));
}

// Of the 70536 bytes offered, 65537 are consumed: sixteen full chunks of 4096 and one more byte,
// which is enough to know that the secret is too long.
TEST(ReadSecret, ReadsNoMoreThanOneBytePastTheLimit) {
  output::StringSink out;
  StringInput in(std::string(kMaxSecretBytes + 5000, 'x'));
  ASSERT_FALSE(readSecret(Context::Background(), in, out, "Access token: "));
  EXPECT_EQ(in.Consumed(), kMaxSecretBytes + 1);
}

// The end of input cancels the prompt, as at every prompt (Ctrl-C and Ctrl-D
// at the terminal come the same way); an answer that is no single origin is
// the field error.
TEST(PromptBrokerOrigin, Answers) {
  // The defaults describe the field error, so only the cancelled prompts spell out their own code
  // and exit status.
  struct Case {
    std::string input;
    std::string want;  // empty: the error
    std::string detail;
    std::string code = "invalid_oauth-broker";
    int exit = 2;
  };
  const std::string required = "oauth-broker: an organization service origin is required";
  // The blank line and the empty input look alike but differ: "\n" is an answer without an origin
  // and gives exit 2, while the end of input is a cancellation and gives exit 130.
  const std::vector<Case> cases = {
      {"  https://oauth.example.com\n", "https://oauth.example.com", ""},
      {"\n", "", required},
      {"https://a.example https://b.example\n", "", required},
      {"", "", "setup canceled; nothing was saved", "prompt_canceled", 130},
      {"\x03", "", "setup canceled; nothing was saved", "prompt_canceled", 130},
  };
  for (const auto& c : cases) {
    // A fresh sink for each case, so the label check sees exactly one prompt.
    output::StringSink out;
    StringInput in(c.input);
    auto got = promptBrokerOrigin(in, out);
    // The label must appear whatever the answer, including a cancelled prompt, since it is written
    // before the line is read.
    EXPECT_EQ(out.str(), "Trusted organization OAuth service origin: ") << c.input;
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(FailureOf(Status(Fail(got.error()))), (Failure{c.code, c.detail, c.exit}))
          << c.input;
    } else {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, c.want);
    }
  }
  output::StringSink out;
  // A plain http origin is a single word, so it passes the prompt's own checks and is refused by
  // oauthwire::Origin. Only the code is compared, as the message text comes from that function.
  StringInput in("http://oauth.example.com\n");
  auto plain = promptBrokerOrigin(in, out);
  ASSERT_FALSE(plain);
  const clierr::Error* r = clierr::Find(plain.error());
  // Find gives a pointer that can be null, so the test stops here rather than dereference it
  // below.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, "invalid_oauth-broker");
}

// The command is built with the production dependencies but not run, so no browser, keychain or
// network is reached.
TEST(LoginCommand, Surface) {
  testing::TestApp t;
  auto cmd = authLoginCommand(*t.app, productionLoginDependencies(*t.app));
  EXPECT_EQ(cmd->Name(), "login");
  EXPECT_EQ(cmd->Short(), "Sign in with Bitbucket and choose what Quinda can do");
  EXPECT_TRUE(cmd->Aliases().empty());
  EXPECT_TRUE(cmd->Annotations().empty());
  for (const char* name :
       {"name", "type", "username", "policy", "bind-repo", "expected-repo-uuid",
        "expected-account-uuid", "resource-kind", "resource-uuid", "workspace-uuid", "project-uuid",
        "oauth-client-id", "oauth-mode", "oauth-broker", "oauth-authorize-url", "oauth-token-url",
        "oauth-private-consumer", "no-browser", "yes"}) {
    // Checks that each listed flag exists and has no one-letter form. A flag added to the command
    // but not to this list goes unnoticed, so the list has to be extended by hand.
    cli::Flag* f = cmd->Flags().Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->Shorthand(), '\0') << name;
  }
}

}  // namespace
}  // namespace quinda::app
