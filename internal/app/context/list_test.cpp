/*
 * Tests the paging of remembered repository logins, first through accountListPage with documents
 * built in memory, then through the whole context list command. The page tests feed cursors back,
 * both genuine ones and hand-written JSON, and compare code, message and exit code of each
 * refusal. The command tests use a fixture whose loaders return its own members, so a test sets
 * the document first and then calls Run. Nothing here reads a configuration file through those
 * loaders.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/app/context/accounts.hpp"
#include "internal/app/session/context_testing.hpp"
#include "internal/base/base64.hpp"
#include "internal/cli/execute.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using testing::FailureOf;
using testsupport::V2Config;
namespace ct = config::testing;

// The identity is computed from p, so an entry agrees with a configuration that holds the same
// profile under the same name and is listed as recorded.
config::RepositoryAccount Entry(const std::string& repo, const std::string& profile,
                                const config::ProfileV2& p) {
  config::RepositoryAccount a;
  a.Repository = repo;
  // Entries made here share one UUID; the tests tell them apart by repository name.
  a.RepositoryUUID = testing::kRepoUUID;
  a.Profile = profile;
  a.Identity = config::ProfileIdentity(p);
  a.VerifiedAt = "2025-01-02T03:04:05Z";
  return a;
}

// Works on a copy and returns it with the state set, since the stock test profile is not taken as
// active.
config::ProfileV2 Active(config::ProfileV2 p) {
  p.State = "active";
  return p;
}

config::RepositoryAccounts AccountsDoc(int n, const config::ProfileV2& p) {
  config::RepositoryAccounts doc = config::EmptyRepositoryAccounts();
  // Two-digit names keep the entries in the same order by name as by index: ws/repo00, ws/repo01
  // and so on.
  for (int i = 0; i < n; ++i) {
    doc.Repositories->push_back(Entry(fmt::format("ws/repo{:02}", i), "work", p));
  }
  return doc;
}

// Drops the page and keeps the error, because FailureOf is given a Status here.
Status StatusOf(const Result<repositoryAccountList>& r) {
  if (r) return {};
  return Fail(r.error());
}

TEST(AccountListPage, PagesWithADigestBoundCursor) {
  auto p = Active(ct::APITokenProfile());
  auto rc = V2Config({{"work", p}});
  auto doc = AccountsDoc(26, p);
  auto first = accountListPage(rc, 25, "", doc);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items.size(), 25u);
  EXPECT_TRUE(first->has_more);
  ASSERT_TRUE(first->next_cursor);
  auto raw = base64::UrlDecode(*first->next_cursor);
  ASSERT_TRUE(raw);
  // Pins the decoded cursor byte for byte. The offset is 25 because the first page covered indexes
  // 0 to 24.
  EXPECT_EQ(*raw, "{\"digest\":\"" + doc.Digest() + "\",\"offset\":25,\"size\":25}");
  EXPECT_EQ(first->items[0].status, "recorded");

  auto second = accountListPage(rc, 25, *first->next_cursor, doc);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].repository, "ws/repo25");
  EXPECT_FALSE(second->has_more);
  // A missing next_cursor key would be written as false and fail the comparison instead of
  // dereferencing null. The pointer from Find stays valid because the temporary it points into
  // lives until the end of the full expression.
  EXPECT_EQ(json::Write(second->ToJSON().Find("next_cursor") ? *second->ToJSON().Find("next_cursor")
                                                             : json::Value::Bool(false)),
            "null");

  // A full page with nothing after it must not offer a next one.
  auto exact = accountListPage(rc, 25, "", AccountsDoc(25, p));
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->has_more);
  EXPECT_FALSE(exact->next_cursor);
}

TEST(AccountListPage, RefusesBadSizesAndCursors) {
  auto p = Active(ct::APITokenProfile());
  auto rc = V2Config({{"work", p}});
  auto doc = AccountsDoc(30, p);
  const testing::Failure bad_size{"invalid_page-size", "page-size: choose 1 to 100", 2};
  EXPECT_EQ(FailureOf(StatusOf(accountListPage(rc, 0, "", doc))), bad_size);
  EXPECT_EQ(FailureOf(StatusOf(accountListPage(rc, 101, "", doc))), bad_size);
  // The two ends of the permitted range are themselves accepted.
  EXPECT_TRUE(accountListPage(rc, 1, "", doc));
  EXPECT_TRUE(accountListPage(rc, 100, "", doc));

  // Encodes hand-written JSON correctly, so in the cases that use it alone the refusal comes from
  // the content and not from the base64.
  auto cursor = [&](const std::string& json) { return base64::UrlEncode(json); };
  const std::string d = doc.Digest();
  const testing::Failure invalid{"invalid_cursor",
                                 "cursor: invalid continuation; start context list again", 2};
  struct Case {
    std::string name, cursor;
    int size;
  };
  // Each case departs from a good cursor in one respect and must give the same error. The first
  // has a valid cursor but asks for size 10 instead of 25; "past the end" uses offset 31 with 30
  // entries.
  std::vector<Case> cases = {
      {"other page size", cursor("{\"digest\":\"" + d + "\",\"offset\":25,\"size\":25}"), 10},
      {"too long", std::string(1025, 'A'), 25},
      {"padding", cursor("{\"digest\":\"" + d + "\",\"offset\":1,\"size\":25}") + "==", 25},
      {"extra key", cursor("{\"digest\":\"" + d + "\",\"offset\":1,\"size\":25,\"x\":1}"), 25},
      {"duplicate key", cursor("{\"digest\":\"" + d + "\",\"offset\":1,\"offset\":2,\"size\":25}"),
       25},
      {"negative offset", cursor("{\"digest\":\"" + d + "\",\"offset\":-1,\"size\":25}"), 25},
      {"past the end", cursor("{\"digest\":\"" + d + "\",\"offset\":31,\"size\":25}"), 25},
      {"trailing data", cursor("{\"digest\":\"" + d + "\",\"offset\":1,\"size\":25} 1"), 25},
      {"no digest", cursor("{\"offset\":1,\"size\":25}"), 25},
      {"null digest", cursor("{\"digest\":null,\"offset\":1,\"size\":25}"), 25},
      {"no offset", cursor("{\"digest\":\"" + d + "\",\"size\":25}"), 25},
      {"null offset", cursor("{\"digest\":\"" + d + "\",\"offset\":null,\"size\":25}"), 25},
      {"no size", cursor("{\"digest\":\"" + d + "\",\"offset\":1}"), 25},
      {"null size", cursor("{\"digest\":\"" + d + "\",\"offset\":1,\"size\":null}"), 25},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(StatusOf(accountListPage(rc, c.size, c.cursor, doc))), invalid) << c.name;
  }
  // Offset equal to the count is an empty last page, not an error.
  EXPECT_TRUE(
      accountListPage(rc, 25, cursor("{\"digest\":\"" + d + "\",\"offset\":30,\"size\":25}"), doc));

  auto page = accountListPage(rc, 25, "", doc);
  ASSERT_TRUE(page && page->next_cursor);
  // After one entry is removed, offset 25 is still within the 29 left, so the digest alone reveals
  // that the cursor belongs to another list.
  auto changed = doc;
  changed.Repositories->pop_back();
  EXPECT_EQ(FailureOf(StatusOf(accountListPage(rc, 25, *page->next_cursor, changed))),
            (testing::Failure{"stale_cursor",
                              "Repository choices changed; start context list again.", 6}));
}

// The entry names a login that the configuration does not have. The page must still succeed and
// report this in the row's status.
TEST(AccountListPage, DeletedLoginListsUnavailable) {
  auto p = Active(ct::APITokenProfile());
  config::RepositoryAccounts doc = config::EmptyRepositoryAccounts();
  doc.Repositories->push_back(Entry("ws/a", "gone", p));
  auto page = accountListPage(V2Config({{"work", p}}), 25, "", doc);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].status, "repository_account_unavailable");
}

// Runs the real command under a fresh command tree, with rc and doc standing in for the stored
// configuration.
struct ListCommand : ::testing::Test {
  testing::TestApp t;
  config::RuntimeConfig rc = V2Config({{"work", Active(ct::APITokenProfile())}});
  config::RepositoryAccounts doc = config::EmptyRepositoryAccounts();
  std::unique_ptr<cli::Command> root;

  Status Run(std::vector<std::string> args) {
    root = t.app->Root();
    auto group = std::make_unique<cli::Command>("context");
    // The loaders capture the fixture and copy its members when called, so changes a test makes to
    // doc before Run take effect.
    group->AddCommand(contextListCommand(
        *t.app, {[this]() -> Result<config::RuntimeConfig> { return rc; },
                 [this]() -> Result<config::RepositoryAccounts> { return doc; }}));
    root->AddCommand(std::move(group));
    args.insert(args.begin(), {"context", "list"});
    return cli::Execute(*root, args, Context::Background());
  }
};

TEST_F(ListCommand, EmptyFileInTextMode) {
  // The final newline expected below is not part of the command's text; it is added when the
  // result is written.
  ASSERT_TRUE(Run({"--output", "text"}));
  EXPECT_EQ(t.out->str(),
            "No remembered repository logins. Run quinda context use in a checkout.\n"
            "Recorded choices, not a live access check. Run context show --repo "
            "workspace/repository to check one.\n");
}

TEST_F(ListCommand, JSONEnvelopeHasEmptySourcesAndItems) {
  ASSERT_TRUE(Run({"--output", "json"}));
  EXPECT_EQ(json::Write(testing::EnvelopeData(t.out->str())),
            "{\"items\":[],\"has_more\":false,\"next_cursor\":null}");
  EXPECT_EQ(json::Write(testing::EnvelopeMember(t.out->str(), "context")), "{\"sources\":{}}");
}

TEST_F(ListCommand, TextNamesTheNextPageAndSanitisesValues) {
  // The first entry's login name is then given a terminal title sequence. The second entry stays
  // as it was and shows the normal form of a row.
  doc = AccountsDoc(3, Active(ct::APITokenProfile()));
  (*doc.Repositories)[0].Profile = "wo\x1b]0;x\arK";
  ASSERT_TRUE(Run({"--output", "text", "--page-size", "2"}));
  const std::string& out = t.out->str();
  // The escape byte must be gone from the whole output, not just from that row.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("ws/repo01  work (recorded)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("More: quinda context list --page-size 2 --cursor "), std::string::npos);
}

// Raw is refused by the output check at the start of the run step.
TEST_F(ListCommand, RawOutputIsRefused) {
  EXPECT_EQ(FailureOf(Run({"--output", "raw"})).code, "invalid_output");
}

}  // namespace
}  // namespace quinda::app
