/*
 * Checks agent connection setup at two levels. The first tests call the preset, validation, grant
 * parsing and repository choice functions directly with values built in memory. The later ones run
 * the whole `mcp config` command through the shared connection fixture, then decode the file it
 * saved and compare that with the fixture's logins and the preset tables. Refusals are compared by
 * error code, and often by full message and number too, so a change of wording there breaks a
 * test. Several tests run the command twice, and the second run relies on the file or output the
 * first one left.
 */
#include "internal/app/mcp/connections/setup.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "internal/app/mcp/connections/presets.hpp"
#include "internal/app/mcp/connections/testing.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/error_record.hpp"

namespace quinda::app {
namespace {

using testing::connectionCommandTest;
using testing::kConnRepo;
using testsupport::Failure;
using testsupport::FailureOf;

// Held as a std::string so that the grant values below can be built with operator+.
const std::string kSetupRepoUUID = config::testing::kRepoUUID;

// Pins the contents of each preset, because the command tests below count on them: 11 tools for
// development and 6 for review.
TEST(MCPPresets, ToolsAndWriteScope) {
  auto dev = mcpPermissionTools("development");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->tools.size(), 11u);
  EXPECT_EQ(dev->writeScope, "repository");
  auto review = mcpPermissionTools("review");
  ASSERT_TRUE(review);
  // Vectors compare element by element, so the order of the tools is fixed here as well as their
  // names.
  EXPECT_EQ(review->tools,
            (std::vector<std::string>{"pr_comment_create", "pr_review_submit", "pr_comment_reply",
                                      "pr_comment_edit", "pr_task_create", "pr_task_edit"}));
  auto ro = mcpPermissionTools("read-only");
  ASSERT_TRUE(ro);
  // Read-only is a valid preset whose tool list is empty. Its write scope is empty too, since
  // there is nothing to write.
  EXPECT_TRUE(ro->tools.empty());
  EXPECT_EQ(ro->writeScope, "");
  // Preset names match exactly: another letter case, a missing hyphen and the empty string all
  // give the same error.
  for (const char* bad : {"Development", "readonly", "keep", ""}) {
    EXPECT_EQ(FailureOf(mcpPermissionTools(bad).error()),
              (Failure{"invalid_permissions",
                       "permissions: choose development, review, or read-only", 2}))
        << bad;
  }
}

// A login's policy removes the presets that go beyond it and leaves the rest in the same order,
// widest first.
TEST(MCPPresets, ChoicesLimitedByPolicy) {
  auto values = [](const std::vector<promptChoice>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Value);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(values(presetChoicesForPolicy("admin")), (V{"development", "review", "read-only"}));
  EXPECT_EQ(values(presetChoicesForPolicy("review-write")), (V{"review", "read-only"}));
  EXPECT_EQ(values(presetChoicesForPolicy("read-only")), (V{"read-only"}));
  // Index 1 is the review row, which holds only while the admin list starts with development.
  EXPECT_EQ(presetChoicesForPolicy("admin")[1].Description,
            "Read, write comments and tasks, and submit reviews");
}

// Starts each case from a complete, valid set of options and changes only what the case is about,
// so the expected code can come from that change alone.
TEST(MCPSetupOptions, RulesInOrder) {
  auto full = [] {
    mcpSetupOptions o;
    o.Profile = "work";
    o.Permissions = "review";
    o.AccessMode = "repository";
    o.Repo = "acme/widgets";
    o.Name = "quinda-work";
    return o;
  };
  struct Case {
    const char* name;
    bool guided;
    void (*change)(mcpSetupOptions&);
    std::string code;
  };
  // An empty code means the options are accepted. The name cases sit on both sides of the length
  // limits: 1 character passes and 65 fails. Guided mode forgives choices that are still empty,
  // while the same missing preset gives invalid_setup in a scripted run. A malformed repository is
  // reported even in accessible mode, and upper-case hex digits in a UUID are accepted.
  const Case cases[] = {
      {"complete", false, [](mcpSetupOptions&) {}, ""},
      {"permissions missing", false, [](mcpSetupOptions& o) { o.Permissions.clear(); },
       "invalid_setup"},
      {"guided may miss choices", true,
       [](mcpSetupOptions& o) { o.Permissions.clear(), o.Repo.clear(); }, ""},
      {"bad login", false, [](mcpSetupOptions& o) { o.Profile = "a b"; }, "invalid_profile"},
      {"name with hyphen first", false, [](mcpSetupOptions& o) { o.Name = "-x"; }, "invalid_name"},
      {"name of 65", false, [](mcpSetupOptions& o) { o.Name = std::string(65, 'a'); },
       "invalid_name"},
      {"name of 1", false, [](mcpSetupOptions& o) { o.Name = "a"; }, ""},
      {"capital mode", false, [](mcpSetupOptions& o) { o.AccessMode = "Repository"; },
       "invalid_access-mode"},
      {"accessible with malformed repo", false,
       [](mcpSetupOptions& o) { o.AccessMode = "accessible", o.Repo = "x"; }, "invalid_repo"},
      {"repository without repo", false, [](mcpSetupOptions& o) { o.Repo.clear(); },
       "invalid_repo"},
      {"malformed repo", false, [](mcpSetupOptions& o) { o.Repo = "acme"; }, "invalid_repo"},
      {"uuid without braces", false,
       [](mcpSetupOptions& o) { o.ExpectedRepoUUID = "11111111-2222-3333-4444-555555555555"; },
       "invalid_expected-repo-uuid"},
      {"upper-case uuid", false,
       [](mcpSetupOptions& o) { o.ExpectedRepoUUID = "{AAAAAAAA-2222-3333-4444-555555555555}"; },
       ""},
      {"unknown preset", false, [](mcpSetupOptions& o) { o.Permissions = "all"; },
       "invalid_permissions"},
  };
  for (const Case& c : cases) {
    mcpSetupOptions o = full();
    c.change(o);
    // FailureOf has to give an empty code for a successful Status, as the "complete" case relies
    // on it.
    EXPECT_EQ(FailureOf(validateMCPSetupOptions(c.guided, o)).code, c.code) << c.name;
  }
}

// Only the first three colons separate fields, so whatever follows them belongs to the reference,
// colons included.
TEST(ScopedSecretGrants, ParsedInOrderAndExactDuplicatesRefused) {
  auto ok =
      parseScopedSecretGrants({kSetupRepoUUID + ":TOKEN:environment:a:b:c",
                               "{AAAAAAAA-2222-3333-4444-555555555555}:TOKEN:environment:a:b:c"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // The value ends in "TOKEN:environment:a:b:c", which splits into the name TOKEN, the source
  // environment and the reference "a:b:c".
  EXPECT_EQ((*ok)[0], (scopedSecretGrant{kSetupRepoUUID, "TOKEN", "environment", "a:b:c"}));
  // The same name and reference under another repository UUID is no duplicate, and the UUID keeps
  // the letter case it was given in.
  EXPECT_EQ((*ok)[1].repository_uuid, "{AAAAAAAA-2222-3333-4444-555555555555}");

  struct Case {
    std::vector<std::string> values;
    std::string code, message;
  };
  // The cases cover a missing reference, a first field that is no UUID, an unsupported source and
  // an exact repeat. The unsupported source has a code of its own, which differs from the one for
  // a malformed value.
  const Case cases[] = {
      {{kSetupRepoUUID + ":TOKEN:environment"},
       "invalid_repository-secret-grant",
       "repository-secret-grant: use REPOSITORY_UUID:NAME:SOURCE:REFERENCE"},
      {{"repo:TOKEN:environment:x"},
       "invalid_repository-secret-grant",
       "repository-secret-grant: use REPOSITORY_UUID:NAME:SOURCE:REFERENCE"},
      {{kSetupRepoUUID + ":TOKEN:file:x"}, "invalid_secret-grant", ""},
      {{kSetupRepoUUID + ":T:environment:x", kSetupRepoUUID + ":T:environment:x"},
       "invalid_repository-secret-grant",
       "repository-secret-grant: supply each repository secret reference only once"},
  };
  for (const Case& c : cases) {
    auto r = parseScopedSecretGrants(c.values);
    ASSERT_FALSE(r) << c.values.front();
    Failure f = FailureOf(r.error());
    EXPECT_EQ(f.code, c.code);
    // An empty expected message means that only the code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(f.message, c.message);
    }
  }
}

// Supplies two active logins and one remembered choice that ties the test repository to "work".
// Tests change the members before calling Choose, which reads them at the time of the call.
class RepositoryChoice : public ::testing::Test {
 protected:
  // Must stay declared before accounts, whose initializer reads the "work" login from it; members
  // are initialized in order of declaration.
  config::RuntimeConfig rc = [] {
    config::ProfileV2 p = config::testing::APITokenProfile();
    p.State = "active";
    return testsupport::V2Config({{"work", p}, {"other", p}}, "work");
  }();
  config::RepositoryAccountsLoad accounts = [this] {
    config::RepositoryAccountsLoad l{config::EmptyRepositoryAccounts(), Error()};
    config::RepositoryAccount a;
    a.Repository = kConnRepo;
    a.RepositoryUUID = "{AAAAAAAA-2222-3333-4444-555555555555}";
    a.Profile = "work";
    // Derived from the login itself, so the remembered choice agrees with the "work" login in rc.
    a.Identity = config::ProfileIdentity(*rc.V2Profile("work"));
    a.VerifiedAt = "2026-01-01T00:00:00Z";
    l.document.Repositories = std::vector<config::RepositoryAccount>{a};
    return l;
  }();
  // Stands in for the process environment, so a QUINDA_PROFILE set on the machine cannot change
  // the results.
  std::map<std::string, std::string> env;
  Result<mcpSetupOptions> Choose(mcpSetupOptions o) {
    return repositoryMCPChoice(
        rc, std::move(o), [this] { return accounts; },
        [this](const std::string& n) -> std::optional<std::string> {
          // A variable that is absent gives nullopt, which stays distinct from one set to the
          // empty string.
          auto it = env.find(n);
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
  }
};

// Follows one remembered choice through four situations: no login given, another login given, a
// conflicting UUID, and a repository the choice does not cover.
TEST_F(RepositoryChoice, RememberedLoginAndUUID) {
  mcpSetupOptions o;
  o.Repo = kConnRepo;
  // Differs from the remembered UUID only in letter case. That counts as a match, and the result
  // carries the remembered spelling.
  o.ExpectedRepoUUID = "{aaaaaaaa-2222-3333-4444-555555555555}";
  auto r = Choose(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Profile, "work");
  EXPECT_EQ(r->ProfileSource, "repository_preference");
  EXPECT_EQ(r->ExpectedRepoUUID, "{AAAAAAAA-2222-3333-4444-555555555555}");

  // An explicit login wins over the remembered one, and the source stays empty because the
  // preference did not pick it. The UUID is pinned all the same.
  o.Profile = "other";
  r = Choose(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Profile, "other");
  EXPECT_EQ(r->ProfileSource, "");
  EXPECT_EQ(r->ExpectedRepoUUID, "{AAAAAAAA-2222-3333-4444-555555555555}");

  // A UUID that differs in more than letter case is refused, even though the login was chosen
  // explicitly.
  o.ExpectedRepoUUID = kSetupRepoUUID;
  EXPECT_EQ(FailureOf(Choose(o).error()).code, "repository_uuid_mismatch");

  // No remembered choice applies to this spelling. That is not an error: the login just stays
  // empty.
  mcpSetupOptions other;
  other.Repo = "Acme/widgets";
  r = Choose(other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Profile, "");
}

// With an explicit login the remembered choices are not needed to pick one, so failing to read
// them costs only a warning.
TEST_F(RepositoryChoice, UnreadableChoicesWarnOnlyForAnExplicitLogin) {
  accounts.error = config::RepositoryAccountsInvalid();
  mcpSetupOptions o;
  o.Repo = kConnRepo;
  o.Profile = "work";
  auto r = Choose(o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Warnings.size(), 1u);
  o.Profile.clear();
  // A login from the environment does not count as explicit, so the same read failure now stops
  // the setup.
  env["QUINDA_PROFILE"] = "work";
  EXPECT_EQ(FailureOf(Choose(o).error()).code, "repository_accounts_invalid");
}

// --- the command -------------------------------------------------------------------

class MCPConfigCommand : public connectionCommandTest {};

// Gives every choice as a flag, then checks the saved file, the JSON result and the refusal to
// reuse the name.
TEST_F(MCPConfigCommand, ScriptedNamedSetupWritesAVersion2Connection) {
  outputMode = "json";
  Status s = Run({"mcp", "config", "--profile", "work", "--permissions", "review", "--access-mode",
                  "accessible", "--name", "work-agent", "--repository-secret-grant",
                  kSetupRepoUUID + ":TOKEN:environment:CI_TOKEN"});
  ASSERT_TRUE(s) << FailureOf(s);
  const std::string file = ReadOrEmpty(Named("work-agent"));
  // Decoding the file again shows that what setup writes is accepted by the reader of saved
  // connections.
  auto saved = decodeSavedConnection(Named("work-agent"), std::string("work-agent"), file);
  ASSERT_TRUE(saved) << file;
  ASSERT_TRUE(saved->v2);
  EXPECT_EQ(saved->v2->access_mode, "accessible");
  // Compared with the identity computed from the fixture's login, so the file is bound to that
  // login and not just to its name.
  EXPECT_EQ(saved->v2->identity, profileMCPIdentity(*logins.V2Profile("work")));
  EXPECT_EQ(saved->v2->enabled_tools, mcpPermissionTools("review")->tools);
  ASSERT_TRUE(saved->v2->secret_grants);
  EXPECT_EQ(saved->v2->secret_grants->front().reference, "CI_TOKEN");
  EXPECT_EQ(file.back(), '\n');

  auto out = json::Parse(Out());
  ASSERT_TRUE(out) << Out();
  const json::Value* data = out->Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Find("name")->Str(), "work-agent");
  EXPECT_EQ(data->Find("output_file")->Str(), Named("work-agent"));
  EXPECT_EQ(data->Find("executable")->Str(), "/usr/local/bin/quinda");
  EXPECT_EQ(data->Find("profile_source")->Str(), "explicit_selection");
  // Accessible mode has no fixed repository to verify, so setup finishes without a single request
  // to Bitbucket.
  EXPECT_TRUE(bitbucket.Requests().empty());
  // Setup reads the login as it is: a pending credential transition is
  // left to the commands that recover it.
  EXPECT_EQ(recovering, std::vector<bool>{false});

  // The same name again: a clear refusal, the first file byte for byte.
  Status again = Run({"mcp", "config", "--profile", "work", "--permissions", "read-only",
                      "--access-mode", "accessible", "--name", "work-agent"});
  EXPECT_EQ(FailureOf(again),
            (Failure{"invalid_output-file",
                     "output-file: a connection already exists at this path; choose another name "
                     "or file",
                     2}));
  EXPECT_EQ(ReadOrEmpty(Named("work-agent")), file);
}

// A connection fixed to one repository is saved only after the expected UUID has been compared
// with the repository's own.
TEST_F(MCPConfigCommand, RepositorySetupVerifiesTheRepository) {
  RepositoryAnswer();
  Status s = Run({"mcp", "config", "--profile", "work", "--permissions", "development",
                  "--access-mode", "repository", "--repo", kConnRepo, "--output-file",
                  dir.Sub("one.json"), "--expected-repo-uuid", kSetupRepoUUID});
  ASSERT_TRUE(s) << FailureOf(s);
  // The file was saved with --output-file and not under a connection name, hence the nullopt.
  auto saved = decodeSavedConnection("x", std::nullopt, ReadOrEmpty(dir.Sub("one.json")));
  ASSERT_TRUE(saved && saved->v2);
  EXPECT_EQ(saved->v2->repository, kConnRepo);
  EXPECT_EQ(saved->v2->repository_uuid, kSetupRepoUUID);
  EXPECT_EQ(saved->v2->enabled_tools->size(), 11u);

  // Another expected UUID, only in letter case: nothing saved.
  std::string upper = kSetupRepoUUID;
  // The cast matters because std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Status mismatch = Run({"mcp", "config", "--profile", "work", "--permissions", "development",
                         "--access-mode", "repository", "--repo", kConnRepo, "--output-file",
                         dir.Sub("two.json"), "--expected-repo-uuid", upper});
  // A UUID without letters is unchanged by upper-casing and would rightly match, so the refusal is
  // expected only when the text differs. This comparison is exact, unlike the one with a
  // remembered choice, which ignores letter case.
  if (upper != kSetupRepoUUID) {
    EXPECT_EQ(FailureOf(mismatch).code, "repository_uuid_mismatch");
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("two.json")));
  }
}

TEST_F(MCPConfigCommand, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> args;
    Failure want;
  };
  // Cases with --access-mode take the named setup and the others the version 1 path, which is why
  // the last one asks for --repo. An empty --permissions value is refused like an unknown preset
  // and is not treated as if the flag were absent.
  const Case cases[] = {
      {{"--access-mode", "accessible", "--merge-grant", "1:a:b"},
       {"invalid_access-mode",
        "access-mode: new connections use permissions and repository-secret-grant; keep legacy "
        "individual grants in an existing restricted setup",
        2}},
      {{"--access-mode", "accessible", "--permissions", "review"},
       {"invalid_setup",
        "setup: supply --profile, --permissions, --access-mode and --name or --output-file "
        "without a terminal",
        2}},
      {{"--profile", "work", "--access-mode", "accessible", "--permissions", "review", "--name",
        "x", "--repo", "acme/widgets"},
       {"invalid_repo",
        "repo: accessible connections have no fixed repository; omit --repo and "
        "--expected-repo-uuid",
        2}},
      {{"--permissions", "development", "--enable-tool", "pr_merge"},
       {"invalid_permissions",
        "permissions: cannot be combined with individual tool or target grants", 2}},
      {{"--permissions", ""},
       {"invalid_permissions", "permissions: choose development, review, or read-only", 2}},
      {{"--permissions", "review"},
       {"explicit_repository_required", "mcp config requires --repo", 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"mcp", "config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(FailureOf(Run(args)), c.want) << c.args.front();
  }
  // One check after all the cases is enough: had any of them got as far as creating the folder for
  // named connections, it would still be there.
  EXPECT_FALSE(std::filesystem::exists(ConfigFolder() + "/mcp"));
}

// The preset is checked against the login's policy even when it comes from a flag, where no list
// of choices could have hidden it.
TEST_F(MCPConfigCommand, PolicyLimitsTheNamedPreset) {
  config::ProfileV2 p = config::testing::APITokenProfile();
  p.Policy = "review-write";
  logins = testsupport::V2Config({{"work", p}}, "work");
  EXPECT_EQ(FailureOf(Run({"mcp", "config", "--profile", "work", "--permissions", "development",
                           "--access-mode", "accessible", "--name", "x"})),
            (Failure{"mcp_tool_policy_denied",
                     "This login does not permit development actions. Choose narrower "
                     "permissions or another saved login.",
                     4}));
  // The logins set above hold only "work", so this name cannot be resolved. The review preset
  // would be within the policy, which leaves the login as the only reason to fail.
  EXPECT_EQ(FailureOf(Run({"mcp", "config", "--profile", "v1only", "--permissions", "review",
                           "--access-mode", "accessible", "--name", "x"}))
                .code,
            "connection_profile_unavailable");
}

// Without --access-mode the same command builds a version 1 record, here from a preset and one
// secret grant.
TEST_F(MCPConfigCommand, FlagBuiltVersion1File) {
  RepositoryAnswer();
  outputMode = "json";
  Status s = Run({"mcp", "config", "--repo", kConnRepo, "--permissions", "review", "--secret-grant",
                  "TOKEN:environment:CI", "--output-file", dir.Sub("v1.json")});
  ASSERT_TRUE(s) << FailureOf(s);
  auto saved = decodeSavedConnection("x", std::nullopt, ReadOrEmpty(dir.Sub("v1.json")));
  ASSERT_TRUE(saved && saved->v1);
  EXPECT_EQ(saved->v1->write_scope, "repository");
  // No expected UUID was passed, so this value was filled in from the repository that setup looked
  // up.
  EXPECT_EQ(saved->v1->repository_uuid, kSetupRepoUUID);
  EXPECT_EQ(saved->v1->enabled_tools->size(), 6u);
  auto out = json::Parse(Out());
  ASSERT_TRUE(out) << Out();
  EXPECT_EQ(out->Find("data")->Find("output_file")->Str(), dir.Sub("v1.json"));

  // Without an output file the record itself is the output, even in json mode.
  t.out->clear();
  ASSERT_TRUE(Run({"mcp", "config", "--repo", kConnRepo, "--permissions", "read-only"}));
  // Position 0 means that the record is printed bare, without the result object whose "data"
  // member was read above.
  EXPECT_EQ(Out().find("{\n  \"schema_version\": \"quinda.mcp-config.v1\""), 0u) << Out();
  // An empty tool list is written out as [] and not omitted.
  EXPECT_NE(Out().find("\"enabled_tools\": [],"), std::string::npos);

  // An existing output file is kept and named as a clear error.
  EXPECT_EQ(FailureOf(Run({"mcp", "config", "--repo", kConnRepo, "--permissions", "read-only",
                           "--output-file", dir.Sub("v1.json")}))
                .code,
            "invalid_output-file");
  // Encoding the decoded record again must give the same bytes, so this checks both that the file
  // was kept and that encoding is stable.
  EXPECT_EQ(ReadOrEmpty(dir.Sub("v1.json")), connectionFileBytes(*saved->v1));
}

}  // namespace
}  // namespace quinda::app
