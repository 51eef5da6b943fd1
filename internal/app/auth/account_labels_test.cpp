/*
 * Tests for the account label helpers and for accountResult, which prints an account command's
 * result and warnings. The label tests compare whole records or exact sentences, so a change to
 * any member or word shows up. The saver is replaced by lambdas that count calls or fail, and the
 * clock by a fixed time, so the label tests use neither the label file nor the real time.
 */
#include "internal/app/auth/account_labels.hpp"

#include <gtest/gtest.h>

#include "internal/app/command_testing.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/base/error.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using std::chrono::system_clock;

constexpr const char* kLabelledAccount = "{11111111-2222-3333-4444-555555555555}";

// Arguments follow the member order of accountLabel, since the record is filled as an aggregate:
// name, UUID, source, time.
accountLabel label(std::optional<std::string> text, std::optional<std::string> uuid,
                   std::string source, std::optional<std::string> at) {
  return accountLabel{std::move(text), std::move(uuid), std::move(source), std::move(at)};
}

TEST(ProjectedAccountLabel, Cases) {
  struct Case {
    const char* name;
    std::string auth_type;
    std::string uuid;
    config::AccountLabelRecord recorded;
    std::optional<accountLabel> want;
  };
  // The first two rows carry a full recorded name and time, so the missing values in their results
  // can only come from the login type or the empty UUID. The last three give names that cleaning
  // rejects: 300 characters are dropped whole rather than cut short, and an empty time becomes
  // null.
  const Case cases[] = {
      {"access token has no record",
       "access-token",
       kLabelledAccount,
       {"Alice", "2025-01-01T00:00:00Z"},
       std::nullopt},
      {"no account uuid",
       "api-token",
       "",
       {"Alice", "2025-01-01T00:00:00Z"},
       label(std::nullopt, std::nullopt, "unavailable", std::nullopt)},
      {"recorded label",
       "oauth",
       kLabelledAccount,
       {"Alice", "2025-01-01T00:00:00Z"},
       label("Alice", kLabelledAccount, "recorded", "2025-01-01T00:00:00Z")},
      {"null label with time",
       "api-token",
       kLabelledAccount,
       {std::nullopt, "2025-01-01T00:00:00Z"},
       label(std::nullopt, kLabelledAccount, "unavailable", "2025-01-01T00:00:00Z")},
      {"label too long",
       "api-token",
       kLabelledAccount,
       {std::string(300, 'a'), ""},
       label(std::nullopt, kLabelledAccount, "unavailable", std::nullopt)},
      {"label not UTF-8",
       "api-token",
       kLabelledAccount,
       {std::string("\xff\xfe"), ""},
       label(std::nullopt, kLabelledAccount, "unavailable", std::nullopt)},
      {"only white space",
       "api-token",
       kLabelledAccount,
       {std::string(" \t\n "), ""},
       label(std::nullopt, kLabelledAccount, "unavailable", std::nullopt)},
  };
  for (const Case& c : cases) {
    // The source passed in is "recorded" in each row, yet the rows without a usable name expect
    // "unavailable".
    EXPECT_EQ(projectedAccountLabel(c.auth_type, c.uuid, c.recorded, "recorded"), c.want) << c.name;
  }
  // Unlike the rejected names above, this one survives with its line break and escape character
  // removed. The exact cleaned text is left open; only the absence of those two characters is
  // checked.
  auto cleaned = projectedAccountLabel("api-token", kLabelledAccount,
                                       {std::string("Al\nice \x1b[31m"), ""}, "recorded");
  ASSERT_TRUE(cleaned && cleaned->label);
  EXPECT_EQ(cleaned->label->find('\n'), std::string::npos);
  EXPECT_EQ(cleaned->label->find('\x1b'), std::string::npos);
}

TEST(RecordedAccountLabel, LooksUpTheLowerCaseUUID) {
  config::ProfileV2 v2;
  v2.AuthType = "api-token";
  // Upper case here and lower case in the table below, so the lookup succeeds only if it folds the
  // key.
  v2.AccountUUID = "{ABCDEF00-2222-3333-4444-555555555555}";
  config::AccountLabels labels = {
      {"{abcdef00-2222-3333-4444-555555555555}", {"Bob", "2025-02-03T04:05:06Z"}}};
  auto got = recordedAccountLabel("api-token", &v2, labels);
  // The expected record holds the UUID as the login spells it: folding applies to the lookup, not
  // to the result.
  EXPECT_EQ(got, label("Bob", v2.AccountUUID, "recorded", "2025-02-03T04:05:06Z"));
  // A version 1 login has no account UUID at all.
  EXPECT_EQ(recordedAccountLabel("api-token", nullptr, labels),
            label(std::nullopt, std::nullopt, "unavailable", std::nullopt));
}

TEST(FreshAccountLabel, VerifiedNowInUTC) {
  verifiedIdentity id;
  id.AccountUUID = kLabelledAccount;
  id.Label = "Alice";
  // The extra 900 ms tell cutting from rounding, as rounding would give second 06 instead of 05.
  auto now =
      system_clock::time_point(std::chrono::seconds(1735787045) + std::chrono::milliseconds(900));
  EXPECT_EQ(freshAccountLabel("oauth", now, id),
            label("Alice", kLabelledAccount, "verified_now", "2025-01-02T03:04:05Z"));
  EXPECT_EQ(freshAccountLabel("access-token", now, id), std::nullopt);
  // Without a name the source falls back to "unavailable", but the time of the check stays.
  id.Label.reset();
  EXPECT_EQ(freshAccountLabel("api-token", now, id),
            label(std::nullopt, kLabelledAccount, "unavailable", "2025-01-02T03:04:05Z"));
}

TEST(AccountLabelText, Cases) {
  struct Case {
    std::optional<accountLabel> in;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "Resource token (no person account)."},
      {label(std::nullopt, std::nullopt, "unavailable", std::nullopt),
       "Unavailable (no saved account UUID)."},
      {label("Alice", kLabelledAccount, "recorded", std::nullopt),
       "Alice ({11111111-2222-3333-4444-555555555555})"},
      {label(std::nullopt, kLabelledAccount, "unavailable", "2025-01-01T00:00:00Z"),
       "{11111111-2222-3333-4444-555555555555}; account name unavailable."},
      {label(std::nullopt, kLabelledAccount, "unavailable", std::nullopt),
       "{11111111-2222-3333-4444-555555555555}; no recorded name."},
  };
  for (const Case& c : cases) EXPECT_EQ(accountLabelText(c.in), c.want);
}

// The three calls cover the three opening sentences and also the policy names: "automation" and
// "read-only" are shown as readable titles, while "custom" appears unchanged. The times "x" and
// "t" aren't valid, which doesn't matter because the message never reads them.
TEST(LoginAccountMessage, Sentences) {
  const std::string tail =
      "\n\nRun quinda mcp setup to connect your coding agent.\nFor CLI commands, run quinda "
      "--help.";
  EXPECT_EQ(loginAccountMessage("work", "automation",
                                label("Alice", kLabelledAccount, "verified_now", "x")),
            "Signed in as Alice ({11111111-2222-3333-4444-555555555555}). Saved login: work.\n"
            "Permissions: Everyday development" +
                tail);
  EXPECT_EQ(loginAccountMessage("ci", "read-only", std::nullopt),
            "Signed in with a resource token. Saved login: ci.\nPermissions: Read only" + tail);
  EXPECT_EQ(
      loginAccountMessage("x", "custom", label(std::nullopt, kLabelledAccount, "unavailable", "t")),
      "Signed in with account {11111111-2222-3333-4444-555555555555}. Bitbucket did not "
      "provide a name. Saved login: x.\nPermissions: custom" +
          tail);
}

TEST(RememberAccountLabel, StoresOrWarns) {
  int calls = 0;
  std::optional<std::string> saved_label;
  system_clock::time_point saved_at;
  // Captures by reference, so the checks below see how often it ran and what it was given last.
  accountLabelSaver ok = [&](const Context&, std::string_view uuid,
                             const std::optional<std::string>& l, system_clock::time_point at) {
    ++calls;
    EXPECT_EQ(uuid, kLabelledAccount);
    saved_label = l;
    saved_at = at;
    return Status{};
  };
  auto ctx = Context::Background();
  EXPECT_TRUE(
      rememberAccountLabel(
          ctx, label("Alice", kLabelledAccount, "verified_now", "2025-01-02T03:04:05Z"), "work", ok)
          .empty());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(saved_label, "Alice");
  // 1735787045 is 2025-01-02T03:04:05Z in Unix seconds, so the text made the trip back to a clock
  // value without loss.
  EXPECT_EQ(saved_at, system_clock::time_point(std::chrono::seconds(1735787045)));

  // Nothing to store: no record, no UUID, no time.
  EXPECT_TRUE(rememberAccountLabel(ctx, std::nullopt, "work", ok).empty());
  // The time "t" can't be parsed, so the empty result also shows that the missing UUID is tested
  // before the time is read.
  EXPECT_TRUE(
      rememberAccountLabel(ctx, label(std::nullopt, std::nullopt, "unavailable", "t"), "work", ok)
          .empty());
  EXPECT_TRUE(rememberAccountLabel(ctx, label("A", kLabelledAccount, "verified_now", std::nullopt),
                                   "work", ok)
                  .empty());
  EXPECT_EQ(calls, 1);

  // One text serves both failures below: the warning names the login but not the cause.
  const std::vector<std::string> warning = {
      "The login is valid, but its account name could not be saved. Run quinda auth doctor "
      "--profile my work to try again."};
  // The saver here would succeed, so the warning can only come from the time "yesterday".
  EXPECT_EQ(rememberAccountLabel(ctx, label("A", kLabelledAccount, "verified_now", "yesterday"),
                                 "my work", ok),
            warning);
  EXPECT_EQ(calls, 1);  // an unreadable time stores nothing
  accountLabelSaver failing = [](const Context&, std::string_view,
                                 const std::optional<std::string>&, system_clock::time_point) {
    return Status(unexpected<Error>(Error::Msg("locked")));
  };
  // The time is valid this time, which leaves the saver's error as the cause. Its text "locked"
  // doesn't reach the warning.
  EXPECT_EQ(rememberAccountLabel(
                ctx, label("A", kLabelledAccount, "verified_now", "2025-01-02T03:04:05Z"),
                "my work", failing),
            warning);
}

// In JSON mode the warnings travel inside the document and the error stream stays empty; in text
// mode they go to the error stream, apart from the message.
TEST(AccountResult, JSONCarriesWarningsAndTextModePrintsThem) {
  testing::CommandApp t;
  auto json_writer = t.app->writer();
  json_writer.Mode = "json";
  ASSERT_TRUE(accountResult(json_writer, "auth.status", json::Value::MakeObject(), "human",
                            model::Context{}, {"first", "second"}));
  EXPECT_EQ(t.err->str(), "");
  json::Value v = t.OutJSON();
  ASSERT_TRUE(v.IsObject());
  const json::Value* w = v.Find("warnings");
  ASSERT_NE(w, nullptr);
  // Must stop the test on failure, because the next line reads the second item.
  ASSERT_EQ(w->Items().size(), 2u);
  EXPECT_EQ(w->Items()[1].Str(), "second");

  // Only the output needs clearing; the error stream was just found empty, so the text run starts
  // with both blank.
  t.out->clear();
  auto text_writer = t.app->writer();
  text_writer.Mode = "text";
  ASSERT_TRUE(accountResult(text_writer, "auth.status", json::Value::MakeObject(),
                            "line one\nline two", model::Context{}, {"bad\n\x1b[2Jnews"}));
  // The line break inside the message is kept and one is added at the end.
  EXPECT_EQ(t.out->str(), "line one\nline two\n");
  // rfind from position 0 tests for a prefix. The line break after "bad" has become a space, which
  // keeps the warning on one line.
  EXPECT_EQ(t.err->str().rfind("Warning: bad ", 0), 0u) << t.err->str();
  EXPECT_EQ(t.err->str().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quinda::app
