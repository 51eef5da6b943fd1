/*
 * Drives the uninstall command through the real command line against a fixture home with fake
 * keychains, and checks the helpers behind it by table. The fixture supplies the command's
 * dependencies as closures over its own members, so a test changes a member and runs again to
 * reach another outcome. Text, envelope, exit code and what is left on disk are checked together,
 * because a refusal must also leave the data where it was. The last tests call the failure, agent
 * preview and cleanup text functions directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/app/command_testing.hpp"
#include "internal/app/uninstall/agent_preview.hpp"
#include "internal/app/uninstall/group.hpp"
#include "internal/json/write.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macupdate/errors.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/testing/test_root.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/testing.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using uninstall::testing::fakeKeychains;
using uninstall::testing::fixtureHome;

// Any failure of Lstat counts as absent. A link is looked at itself and not followed, so one with
// a missing target still exists.
bool exists(const std::string& p) {
  return static_cast<bool>(sys::Lstat(p));
}

// An update guard that never objects, names no created paths and counts its validations, which
// shows how often a cleanup checks it.
class fakeGuard final : public cleanupUpdateGuard {
 public:
  // The counter belongs to the fixture and must outlive the guard, which the cleanup owns.
  explicit fakeGuard(int* validations) : validations_(validations) {}
  void Close() override {}
  std::vector<usage::CreatedPath> CreatedPaths() const override { return {}; }
  Status Validate(const Context&) override {
    ++*validations_;
    return {};
  }

 private:
  int* validations_;
};

// The closures in deps_ capture the fixture and read its members when called. That is why a test
// can set uid_, processes_ or update_error_ between two runs without building the dependencies
// again.
class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Dir("config/quinda");
    home_.Write("config/quinda/config.json", uninstall::testing::kValidConfig);
    home_.Dir("cache/quinda");
    // These two bytes are the "1 files, 2 bytes" that the dry run reports for the cache folder.
    home_.Write("cache/quinda/update-cache.json", "{}");
    // Lies outside both Quinda folders, so a cleanup that removes more than its inventory would
    // show here.
    home_.Write("outside.txt", "kept");
    // Two entries: the refusal test expects to find both still there, and a finished cleanup
    // expects none.
    keychain_ = home_.Keychain(keys_, "login.keychain", 2);
    t_.app->usageDirectory = home_.Config();
    // Used by the agent preview only. The command takes its user id from deps_.uid, so a test for
    // root has to change the one that its code reads.
    t_.app->uninstallUID = [] { return uid_t{501}; };
    service_ = std::make_shared<const uninstall::Service>(home_.ServiceOptions(keys_));
    deps_.uid = [this] { return uid_; };
    deps_.service = [this] { return service_; };
    // Every call makes a new runtime, but the counters and errors live in the fixture and carry
    // over from one run to the next.
    deps_.cleanup = [this] {
      cleanupRuntime r;
      r.processes = [this](const Context&) {
        ++process_checks_;
        return processes_;
      };
      r.update = [this](const Context&) -> Result<std::unique_ptr<cleanupUpdateGuard>> {
        // Refuses before a guard exists, so no validation is counted for such a run.
        if (update_error_) return Fail(update_error_);
        return std::unique_ptr<cleanupUpdateGuard>(std::make_unique<fakeGuard>(&validations_));
      };
      // The removal code is the real one; only the keychain calls beneath it go to the fake.
      r.credentials = [this](const Context& c, const std::vector<uninstall::CredentialStore>& s) {
        return uninstall::removeCredentials(c, s, keys_.Runner(), 10000);
      };
      return r;
    };
    // Agrees without asking. A run without --yes can still be refused for want of confirmation, as
    // RefusalsBeforeAnythingIsRemoved shows.
    deps_.confirm = [](const Context&, const std::string&, const std::string&) { return Status{}; };
  }
  // Builds a new command tree for each run, so flags from an earlier run do not linger. The output
  // stream is not emptied here: a test that reads it after a second run clears it first.
  Status exec(std::vector<std::string> args) {
    root_ = t_.app->Root();
    testing::AddTestGroup(*root_, uninstallCommand(*t_.app, deps_));
    return cli::Execute(*root_, args, Context::Background());
  }
  // Output that is not JSON gives a default value instead of ending the test, so check IsObject()
  // where a text answer is possible.
  json::Value outJSON() {
    auto v = json::Parse(t_.out->str());
    return v ? *v : json::Value();
  }

  // Members are destroyed in reverse order, so the command tree and the service go before the home
  // and keychains that they were built on.
  fixtureHome home_;
  fakeKeychains keys_;
  std::string keychain_;
  testing::TestApp t_;
  std::unique_ptr<cli::Command> root_;
  std::shared_ptr<const uninstall::Service> service_;
  uninstallDependencies deps_;
  // Any id but 0 passes the command's root check.
  uid_t uid_ = 501;
  // A default Status is success: no process stands in the way until a test says so.
  Status processes_;
  Error update_error_;
  int process_checks_ = 0;
  int validations_ = 0;
};

// Each case breaks one rule, except the first, which breaks two to show which is reported. All of
// them must fail before the keychains are asked anything.
TEST_F(Uninstall, FlagChecksComeFirst) {
  struct Case {
    std::vector<std::string> args;
    uid_t uid;
    Failure want;
  };
  const std::string ok = "/abs/agent.json";
  std::vector<std::string> many = {"uninstall", "--dry-run"};
  // The same path 65 times, one over the limit: repeats are counted and not merged.
  for (int i = 0; i < 65; ++i) many.insert(many.end(), {"--connection-file", ok});
  const Failure badPath{"invalid_connection-file",
                        "connection-file: use a clean absolute path to a Quinda connection file",
                        2};
  // The first case runs as root with both flags and expects the flag error, which proves that the
  // flags are checked before the user. Among the paths, the last has 4,097 bytes with its slash,
  // and \xc2\x85 decodes to U+0085, a C1 control character.
  const std::vector<Case> cases = {
      {{"uninstall", "--dry-run", "--yes"},
       0,
       {"invalid_yes", "yes: --yes and --dry-run cannot be combined", 2}},
      {{"uninstall", "--dry-run"},
       0,
       {"uninstall_run_as_user", "Run quinda uninstall as your normal user, without sudo.", 9}},
      {many,
       501,
       {"invalid_connection-file", "connection-file: choose at most 64 explicit connection files",
        2}},
      {{"uninstall", "--dry-run", "--connection-file", "rel/agent.json"}, 501, badPath},
      {{"uninstall", "--dry-run", "--connection-file", "/a//b.json"}, 501, badPath},
      {{"uninstall", "--dry-run", "--connection-file", "/a/b/"}, 501, badPath},
      {{"uninstall", "--dry-run", "--connection-file", "/a/./b.json"}, 501, badPath},
      {{"uninstall", "--dry-run", "--connection-file", "/a/\tb.json"}, 501, badPath},
      {{"uninstall", "--dry-run", "--connection-file", "/a/\xc2\x85.json"}, 501, badPath},
      {{"uninstall", "--dry-run", "--connection-file", "/" + std::string(4096, 'a')}, 501, badPath},
      {{"uninstall", "extra"}, 501, {}},
  };
  for (const Case& c : cases) {
    uid_ = c.uid;
    Status got = exec(c.args);
    // An empty code marks the case that the argument parser refuses; only its exit code is
    // compared.
    if (c.want.code.empty()) {
      EXPECT_FALSE(got) << c.args[1];
      EXPECT_EQ(clierr::Exit(got.error()), 2);
      continue;
    }
    EXPECT_EQ(FailureOf(got), c.want) << c.args.back();
  }
  EXPECT_TRUE(keys_.calls.empty());
  uid_ = 501;
  // The two accepted edges. A slash and 4095 letters make exactly 4,096 bytes, and \xff does not
  // decode, so it is no control character. The second path also shows that values are not split at
  // commas: b.json alone would be a relative path and be refused. Neither file needs to exist.
  EXPECT_TRUE(exec({"uninstall", "--dry-run", "--connection-file", "/" + std::string(4095, 'a')}));
  EXPECT_TRUE(exec({"uninstall", "--dry-run", "--connection-file", "/a/\xff,b.json"}));
}

TEST_F(Uninstall, TheDryRunTextAndEnvelope) {
  t_.app->OutputMode = "text";
  ASSERT_TRUE(exec({"uninstall", "--dry-run", "--data-only", "-o", "text"}));
  const std::string q = "\"" + home_.Config() + "\"";
  // Compared whole, so a change of order or wording shows. The unsupported installation is what
  // makes this otherwise readable inventory incomplete and adds the one blocker line. The final
  // newline is not part of uninstallText.
  EXPECT_EQ(t_.out->str(),
            "Data-only preview: the shared program is not selected.\n"
            "Removal preview only. Nothing was removed.\n\n"
            "Saved logins: 1 (not a credential count).\n"
            "Folder " +
                q + ": Present and inspected. Observed 1 files, " +
                std::to_string(std::string(uninstall::testing::kValidConfig).size()) +
                " bytes.\n"
                "Folder \"" +
                home_.Cache() +
                "\": Present and inspected. Observed 1 files, 2 bytes.\n"
                "Configuration \"" +
                home_.Config() +
                "/config.json\": Present and inspected.\n"
                "Keychain \"" +
                keychain_ +
                "\": Quinda credential entries are present; their contents and count were not "
                "read.\n"
                "Shared Mac installation: This installation is not a verified supported package. "
                "Check how this copy was installed; no automatic removal is available. Removing it "
                "affects other Mac users, not their private data.\n"
                "This inventory is incomplete; the observations above do not prove that "
                "uninspected items are absent.\n"
                "The shared installation is not verified. Follow the installation guidance above; "
                "this preview cannot authorize removal.\n"
                "Bitbucket access/content, browser login, other users' private data, projects, "
                "external downloads, environment credentials and AI-client registrations remain "
                "outside this preview. Offline Keychains and unselected custom files were not "
                "inspected.\nRun quinda uninstall to remove the verified official Mac installation "
                "and selected local data. Use --data-only to keep the shared command.\n");
  // Without this the JSON would follow the text of the first run and not parse.
  t_.out->clear();
  ASSERT_TRUE(exec({"uninstall", "--dry-run", "--data-only", "-o", "json"}));
  json::Value env = outJSON();
  ASSERT_TRUE(env.IsObject()) << t_.out->str();
  EXPECT_EQ(env.Find("command")->Str(), "uninstall.preview");
  EXPECT_EQ(env.Find("data")->Find("schema_version")->Str(), "quinda.uninstall-preview.v1");
  // The line about data only is for the text reader; the envelope does not carry it.
  EXPECT_EQ(t_.out->str().find("Data-only preview"), std::string::npos);
  EXPECT_TRUE(exists(home_.Path("config/quinda/config.json")));
}

// Fills an inventory by hand with states that the fixture home does not produce. The profile count
// is left unset, which must read as unknown and not as zero.
TEST_F(Uninstall, StateTextsOfAnIncompleteInventory) {
  uninstall::Inventory inv;
  // "truncated" appears here for a folder and below for the configuration file with "file_limit";
  // the two must give different sentences.
  inv.roots = {{"/h/c", "unknown", 0, 0, false}, {"/h/k", "truncated", 3, 9, false}};
  inv.config = {"/h/c/config.json", "truncated", "file_limit", "", std::nullopt};
  inv.connections = {{"/h/a.json", "unknown", "schema_uninspected", "", std::nullopt}};
  inv.credentials = {{{"/k", "unknown", "keychain_changed"}}, false, "keychain_changed"};
  inv.block("config_incomplete");
  // A code that blockerText does not know, to reach its closing general text.
  inv.block("something_new");
  std::string text = uninstallText(inv);
  // Looks for the start of each sentence only, so the advice after it can change without touching
  // this test.
  for (const char* want :
       {"Saved login count: unknown.\n",
        "Folder \"/h/c\": Could not read this path. Check that it is available",
        "Folder \"/h/k\": The scan reached its size, depth or entry limit.",
        "Configuration \"/h/c/config.json\": The file is larger than the preview can inspect.",
        "Connection \"/h/a.json\": The connection format was not checked.",
        "Keychain \"/k\": Quinda credential metadata could not be inspected. The configured "
        "Keychains changed during inspection.",
        "Credential inspection is incomplete; unknown does not mean empty. The configured",
        "The configuration folder was not fully inspected.",
        "Some removal-scope checks could not finish."}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// Both folders and the keychain entries go, while the file beside them stays.
TEST_F(Uninstall, ADataOnlyCleanupRemovesExactlyTheInventory) {
  ASSERT_TRUE(exec({"uninstall", "--data-only", "--yes", "-o", "json"})) << t_.err->str();
  json::Value env = outJSON();
  EXPECT_EQ(env.Find("command")->Str(), "uninstall.cleanup");
  EXPECT_EQ(env.Find("data")->Find("state")->Str(), "complete");
  EXPECT_FALSE(exists(home_.Config()));
  EXPECT_FALSE(exists(home_.Cache()));
  EXPECT_TRUE(exists(home_.Path("outside.txt")));
  EXPECT_EQ(fakeKeychains::Count(keychain_), 0);
  // One check before the execution, then only the first two re-checks list processes.
  EXPECT_EQ(process_checks_, 3);
  // The guard is validated more often than processes are listed, so its checks go on after the
  // process checks have stopped.
  EXPECT_GT(validations_, 3);
}

// The cases share one fixture and depend on their order. Every refusal must leave all data in
// place for the next, and the partial cleanup comes last because it does remove something or leave
// a journal behind.
TEST_F(Uninstall, RefusalsBeforeAnythingIsRemoved) {
  // Without --yes the refusal carries the preview in its record, so a script can show what would
  // be removed; the outcome says that nothing was sent.
  Status needs = exec({"uninstall", "--data-only"});
  const clierr::Error& rec = testsupport::MustRecord(needs.error());
  EXPECT_EQ(rec.Code, "cleanup_confirmation_required");
  EXPECT_EQ(rec.Outcome, "not_sent");
  ASSERT_TRUE(rec.Upstream);
  EXPECT_EQ(rec.Upstream->Find("preview")->Find("schema_version")->Str(),
            "quinda.uninstall-preview.v1");

  processes_ = Fail(uninstall::errProcessesActive());
  EXPECT_EQ(FailureOf(exec({"uninstall", "--data-only", "--yes"})).code, "local_state_in_use");
  processes_ = Fail(uninstall::errProcessesUnknown());
  EXPECT_EQ(FailureOf(exec({"uninstall", "--data-only", "--yes"})).code,
            "cleanup_processes_unknown");
  // Cleared so that only the update error is left to stop the next run.
  processes_ = {};
  update_error_ = maintenance::ErrInProgress();
  EXPECT_EQ(FailureOf(exec({"uninstall", "--data-only", "--yes"})),
            (Failure{"cleanup_update_pending",
                     "An update is running or its result is not yet known. Run quinda update "
                     "--status and, if needed, quinda update --status --reconcile before removing "
                     "local data. Nothing was removed.",
                     6}));
  // Cleared for the same reason: the lease taken next must be the sole cause of the refusal.
  update_error_ = Error();
  {
    // Another holder's lease on the same folder. It lives in this block only, and its release at
    // the end lets the later runs go ahead.
    auto other = usage::Acquire(Context::Background(), home_.Config(), false);
    ASSERT_TRUE(other);
    EXPECT_EQ(FailureOf(exec({"uninstall", "--data-only", "--yes"})),
              (Failure{"local_state_in_use",
                       "Finish other Quinda commands and close agent connections, including old "
                       "or custom copies, before removing local data. Nothing was removed.",
                       6}));
  }
  // Checked after all refusals together: the configuration and both keychain entries are still
  // there.
  EXPECT_TRUE(exists(home_.Path("config/quinda/config.json")));
  EXPECT_EQ(fakeKeychains::Count(keychain_), 2);
  // From here on the keychain refuses deletion, so a cleanup that has started cannot finish: exit
  // 11 and state "partial".
  keys_.fail_delete = true;
  Status partial = exec({"uninstall", "--data-only", "--yes"});
  EXPECT_EQ(FailureOf(partial).code, "cleanup_partial");
  EXPECT_EQ(FailureOf(partial).exit, 11);
  EXPECT_EQ(
      testsupport::MustRecord(partial.error()).Upstream->Find("cleanup")->Find("state")->Str(),
      "partial");
  // A shared lease is refused while the journal records the unfinished cleanup.
  EXPECT_TRUE(usage::Acquire(Context::Background(), home_.Config(), false)
                  .error()
                  .Is(usage::ErrCleanupPending()));
  // With the fault gone, the same command picks up the recorded cleanup and completes it.
  keys_.fail_delete = false;
  ASSERT_TRUE(exec({"uninstall", "--data-only", "--yes"}));
  EXPECT_FALSE(exists(home_.Config()));
}

// Checks which code and state a failed full removal reports, given the error, what became of the
// user's data, the removal status and whether the removal was committed.
TEST_F(Uninstall, FullRemovalFailuresByTable) {
  using maintenance::RemovalStatus;
  RemovalStatus busy{"quinda.removal-session.v1", "busy", std::string(32, 'a'), {{}}, {{}},
                     "close_connections"};
  // Differs from busy in state and next action only, so the cases that use it show what those two
  // fields decide.
  RemovalStatus update = busy;
  update.state = "not_removed";
  update.next_action = "update_status";
  uninstall::CleanupResult partial;
  partial.state = "partial";
  // A null user or status means that there is none to report. Otherwise they point to the locals
  // above, which must outlive the table.
  struct Case {
    const char* name;
    Error err;
    const uninstall::CleanupResult* user;
    const RemovalStatus* status;
    bool committed;
    std::string code;
    std::string state;
  };
  // The last two cases differ only in the status. Both have the same error, a partial user cleanup
  // and a committed removal; without a status the outcome is unknown, and with one that says
  // "not_removed" it is partial. Likewise busy alone gives "not_removed", but "partial" once user
  // data has been partly removed.
  const std::vector<Case> cases = {
      {"approval", macupdate::ErrApprovalCanceled(), nullptr, nullptr, false,
       "uninstall_approval_required", "not_removed"},
      {"wrapped approval", Error::Wrap("start", macupdate::ErrApprovalCanceled()), nullptr, nullptr,
       false, "uninstall_approval_required", "not_removed"},
      {"busy", Error(), nullptr, &busy, false, "installation_in_use", "not_removed"},
      {"update", Error(), nullptr, &update, false, "cleanup_update_pending", "not_removed"},
      {"unverified", macnative::ErrProtection(), nullptr, nullptr, false, "uninstall_not_supported",
       "not_removed"},
      {"user partial", uninstall::errCleanupUnfinished(), &partial, &busy, false,
       "uninstall_partial", "partial"},
      {"lost final status", macnative::ErrReconcile(), &partial, nullptr, true,
       "uninstall_outcome_unknown", "unknown"},
      {"helper refused", macnative::ErrReconcile(), &partial, &update, true, "uninstall_partial",
       "partial"},
  };
  for (const Case& c : cases) {
    Error e = fullRemovalFailure(c.err, c.user, c.status, c.committed);
    const clierr::Error& rec = testsupport::MustRecord(e);
    EXPECT_EQ(rec.Code, c.code) << c.name;
    EXPECT_EQ(rec.Upstream->Find("uninstall")->Find("state")->Str(), c.state) << c.name;
  }
  // A cancellation passes through fullRemovalFailure unchanged even when user data was partly
  // removed, whereas cleanupFailure turns the same cancellation into "cleanup_partial".
  EXPECT_TRUE(fullRemovalFailure(Canceled(), &partial, nullptr, false).Is(Canceled()));
  EXPECT_EQ(clierr::Find(cleanupFailure(Canceled(), partial))->Code, "cleanup_partial");
}

TEST_F(Uninstall, TheAgentPreviewNamesNoPaths) {
  // The agent preview finds the service through the App and not through deps_, so it has to be set
  // here.
  t_.app->uninstall = service_;
  uninstall::AgentPreview p = uninstallAgentPreview(*t_.app, Context::Background());
  EXPECT_EQ(p.categories["config"], "present");
  // Uninspected although the fixture's keychain holds two entries: the agent's inspection does not
  // ask, as the empty call list below confirms.
  EXPECT_EQ(p.categories["credentials"], "uninspected");
  EXPECT_EQ(p.categories["installation"], "unsupported");
  EXPECT_EQ(p.blockers,
            (std::vector<std::string>{"credentials_uninspected", "installation_unverified"}));
  std::string text = json::EncodeText(p);
  EXPECT_EQ(text.find(home_.Home()), std::string::npos);
  EXPECT_TRUE(keys_.calls.empty());
  // Root gets the fixed preview. It is compared whole, and it lists "credentials_uninspected"
  // after the three blockers that uninstallAgentPreview sets itself.
  t_.app->uninstallUID = [] { return uid_t{0}; };
  EXPECT_EQ(json::EncodeText(uninstallAgentPreview(*t_.app, Context::Background())),
            R"({"schema_version":"quinda.uninstall-agent-preview.v1","scope":)"
            R"("current_user_and_shared_installation","categories":{"cache":"unknown",)"
            R"("config":"unknown","connections":"incomplete","credentials":"uninspected",)"
            R"("installation":"unknown"},"blockers":["run_as_normal_user","config_incomplete",)"
            R"("cache_incomplete","credentials_uninspected"],"complete":false,"truncated":false,)"
            R"("external_items":["other_users","offline_keychains","bitbucket_and_browser",)"
            R"("projects_and_downloads","ai_client_registrations",)"
            R"("unselected_custom_connections","environment_credentials"],)"
            R"("next_action":"quinda uninstall --dry-run"})");
}

// The user must learn before agreeing whether a resumed cleanup removes just what it first set out
// to remove or more.
TEST(CleanupPreviewText, SaysWhetherAResumeKeepsOrWidensItsScope) {
  struct Case {
    bool recovery, rescoped;
    std::string second;  // the line after the question; empty: none
  };
  // A changed scope is tabled only together with a recovery, where the line on it replaces the one
  // that promises no expansion.
  const std::vector<Case> cases = {
      {false, false, ""},
      {true, false, "This continues the original unfinished cleanup without expanding its scope."},
      {true, true,
       "This continues an unfinished cleanup whose data changed since it began; it now also "
       "removes what was added or changed."},
  };
  for (const Case& c : cases) {
    uninstall::CleanupPlan plan;
    plan.Recovery = c.recovery;
    plan.Rescoped = c.rescoped;
    const std::string text = cleanupPreviewText(plan);
    const std::string first = "Remove this user's Quinda data? This cannot be undone.\n";
    ASSERT_TRUE(text.starts_with(first)) << text;
    const std::string rest = text.substr(first.size());
    // A first cleanup has other text after the question, so the test only rules out a line about
    // continuing.
    if (c.second.empty()) {
      EXPECT_FALSE(rest.starts_with("This continues")) << rest;
    } else {
      // The added newline makes the whole line count, so extra words at its end would fail.
      EXPECT_TRUE(rest.starts_with(c.second + "\n")) << rest;
    }
  }
}

}  // namespace
}  // namespace quinda::app
