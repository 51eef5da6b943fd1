/*
 * Runs `context forget` through the command line of a test App, with the store replaced by an
 * in-memory document. The fixture's functions read and edit that document and record the
 * repositories changed and the prompts confirmed. Each test sets the document or an error first,
 * executes the command, then checks the output or failure and what was recorded. Since the fakes
 * share the fixture's state, a second run in one test sees what the first one removed.
 */
#include <gtest/gtest.h>

#include "internal/app/command_testing.hpp"
#include "internal/app/context/group.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::app {
namespace {

using json::Value;
using testing::FailureOf;

// Builds a filled-in entry in which only the repository varies, so two entries differ by name
// alone and a whole entry can be compared after encoding.
config::RepositoryAccount entry(std::string repository) {
  config::RepositoryAccount a;
  a.Repository = std::move(repository);
  a.RepositoryUUID = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
  a.Profile = "work";
  a.Identity.AuthType = "api-token";
  a.Identity.AccountUUID = "{11111111-2222-3333-4444-555555555555}";
  a.VerifiedAt = "2025-01-02T03:04:05Z";
  return a;
}

// The fakes capture this and read the members when called, so a test can set doc, load_error or
// change_error after construction and still affect the next run.
struct ForgetFixture : ::testing::Test {
  testing::CommandApp t;
  config::RepositoryAccounts doc = config::EmptyRepositoryAccounts();
  Error load_error;
  Error change_error;
  std::vector<std::string> changed;
  std::vector<std::string> confirmed;

  ForgetFixture() {
    contextForgetDeps deps;
    deps.load = [this] { return config::RepositoryAccountsLoad{doc, load_error}; };
    deps.change = [this](const Context&, const config::RepositoryAccounts& expected,
                         const std::string& repository,
                         const std::optional<config::RepositoryAccount>& next) {
      // Checks that the command hands back the document it loaded and asks for a removal, not a
      // new entry.
      EXPECT_EQ(expected, doc);
      EXPECT_FALSE(next.has_value());
      // Recorded before the error is returned, so an empty list proves that the writer was never
      // called.
      changed.push_back(repository);
      if (change_error) return config::RepositoryAccountChange{false, change_error};
      bool had = false;
      auto& list = *doc.Repositories;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Repository == repository) {
          // erase invalidates the iterator, so the loop must leave at once; one match is enough.
          list.erase(it);
          had = true;
          break;
        }
      }
      return config::RepositoryAccountChange{had, Error()};
    };
    deps.requested = [](const contextx::Options&) {
      return Result<contextx::RequestedRepo>(
          contextx::RequestedRepo{"acme/inferred", "environment"});
    };
    deps.confirm = [this](const std::string& action) {
      confirmed.push_back(action);
      return Status{};
    };
    auto group = std::make_unique<cli::Command>("context");
    group->AddCommand(contextForgetCommand(*t.app, std::move(deps)));
    t.Add(std::move(group));
  }
};

// Forgetting an unknown repository succeeds, with "changed" false and both entries null.
TEST_F(ForgetFixture, NothingRemembered) {
  ASSERT_TRUE(t.Exec({"context", "forget", "--repo", "acme/widgets", "-o", "json"}));
  Value v = t.OutJSON();
  EXPECT_EQ(v.Find("command")->Str(), "context.forget");
  const Value& d = *v.Find("data");
  EXPECT_FALSE(d.Find("changed")->AsBool());
  EXPECT_TRUE(d.Find("previous")->IsNull());
  EXPECT_TRUE(d.Find("remembered")->IsNull());
  EXPECT_EQ(v.Find("context")->Find("repository")->Str(), "acme/widgets");
  EXPECT_EQ(v.Find("context")->Find("sources")->Find("repository")->Str(), "explicit_choice");
  // Find gives nullptr for an absent key, so this shows that no profile is reported at all, rather
  // than a null one.
  EXPECT_EQ(v.Find("context")->Find("profile"), nullptr);

  // The buffer keeps the JSON of the first run, which would break the exact text comparison below.
  t.out->clear();
  ASSERT_TRUE(t.Exec({"context", "forget", "--repo", "acme/widgets", "-o", "text"}));
  EXPECT_EQ(t.out->str(),
            "No login choice was remembered for acme/widgets. Nothing changed.\n"
            "Commands use explicit overrides or your global default. Saved logins and existing "
            "MCP connections are unchanged.\n");
}

// Starts with two entries: the first run removes acme/widgets and leaves acme/other, and the
// second finds nothing to forget.
TEST_F(ForgetFixture, RemovesTheEntryOnce) {
  doc.Repositories->push_back(entry("acme/widgets"));
  doc.Repositories->push_back(entry("acme/other"));
  ASSERT_TRUE(t.Exec({"context", "forget", "--repo", "acme/widgets", "-o", "json"}));
  Value v = t.OutJSON();
  const Value& d = *v.Find("data");
  EXPECT_TRUE(d.Find("changed")->AsBool());
  EXPECT_EQ(*d.Find("previous"), json::Encode(entry("acme/widgets")));
  ASSERT_EQ(doc.Repositories->size(), 1u);

  t.out->clear();
  ASSERT_TRUE(t.Exec({"context", "forget", "--repo", "acme/widgets", "-o", "text"}));
  EXPECT_TRUE(t.out->str().starts_with("No login choice was remembered for acme/widgets."));
  EXPECT_TRUE(confirmed.empty());  // --repo needs no confirmation
}

// An empty wanted message means that only the code and exit status are compared, as in the raw
// output case.
TEST_F(ForgetFixture, Refusals) {
  struct Case {
    std::vector<std::string> args;
    testing::Failure want;
  };
  const Case cases[] = {
      {{"context", "forget"}, {"invalid_repo", "repo: supply --repo outside a terminal", 2}},
      {{"context", "forget", "--repo", "a/b/c"},
       {"invalid_repo", "repo: use workspace/repository", 2}},
      {{"context", "forget", "--repo", "widgets"},
       {"invalid_repo", "repo: use workspace/repository", 2}},
      {{"context", "forget", "--repo", "acme/widgets.git "},
       {"invalid_repo", "repo: use workspace/repository", 2}},
      {{"context", "forget", "--repo", "acme/w", "-o", "raw"}, {"invalid_output", "", 2}},
  };
  for (const Case& c : cases) {
    testing::Failure got = FailureOf(t.Exec(c.args));
    EXPECT_EQ(got.code, c.want.code) << c.args.back();
    if (!c.want.message.empty()) {
      EXPECT_EQ(got.message, c.want.message) << c.args.back();
    }
    EXPECT_EQ(got.exit, c.want.exit) << c.args.back();
  }
  // Every refusal comes before the prompt and the writer, so neither list has grown after all five
  // cases.
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(confirmed.empty());
}

TEST_F(ForgetFixture, StoreErrorsPassThrough) {
  // A failed read must end the command with the store's own code, before the writer is called.
  load_error = config::RepositoryAccountsInvalid();
  EXPECT_EQ(FailureOf(t.Exec({"context", "forget", "--repo", "acme/widgets"})).code,
            "repository_accounts_invalid");
  EXPECT_TRUE(changed.empty());
  // Cleared so that the second run gets past the read and reaches the writer's error.
  load_error = Error();
  change_error = clierr::ToError(clierr::New("config_changed", "changed", 6));
  EXPECT_EQ(FailureOf(t.Exec({"context", "forget", "--repo", "acme/widgets"})),
            (testing::Failure{"config_changed", "changed", 6}));
  // Neither failure may leave a partial result on the output.
  EXPECT_EQ(t.out->str(), "");
}

}  // namespace
}  // namespace quinda::app
