// The cleanup plan and its journaled execution over fixture homes, with the
// real per-user usage lease and an in-memory keychain tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/json/write.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/testing.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/service.hpp"
#include "internal/uninstall/testing.hpp"

namespace quinda::uninstall {
namespace {

using testing::fakeKeychains;
using testing::fixtureHome;
using Names = std::vector<std::string>;

// Uses lstat, so a link counts as existing even when its target does not, and any failure of the
// call counts as absent.
bool exists(const std::string& path) {
  return static_cast<bool>(sys::Lstat(path));
}

// Builds a home with every kind of data a cleanup removes, plus neighbours it must leave alone.
// Tests call run() for a complete attempt, phase() to see where the journal on disk stands, and
// expectAllGone() for the end state. A stopped attempt followed by a second run() is the usual
// pattern for testing a resume.
class Cleanup : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop to rebuild the data that the previous round removed,
  // so it must work on a home that has already been used.
  void SetUp() override {
    home_.Dir("config/quinda");
    home_.Write("config/quinda/config.json", testing::kValidConfig);
    home_.Dir("config/quinda/mcp");
    home_.Write("config/quinda/mcp/agent.json", testing::kValidConnection);
    home_.Dir("config/quinda/locks");
    home_.Write("config/quinda/locks/work.lock", "");
    home_.Dir("cache/quinda");
    home_.Dir("cache/quinda/maintenance");
    home_.Write("cache/quinda/maintenance/lock", "");
    home_.Write("cache/quinda/update-cache.json", "{}");
    // Sits beside the program's cache folder, not inside it, and must survive every cleanup.
    home_.Write("cache/keep.txt", "not ours");
    home_.Write("custom.json", testing::kValidConnection);
    // Starts with three items in the keychain; tests change the count later to imitate items that
    // vanish or come back.
    keychain_ = home_.Keychain(keys_, "login.keychain", 3);
  }
  // Made anew for each call, so a resumed cleanup can rely only on what was stored and not on
  // fields of an earlier Service.
  Service service() { return Service(home_.ServiceOptions(keys_)); }
  // A cleanup whose journal is gone cannot select a file it already removed.
  Request request() {
    Request r;
    if (exists(home_.Path("custom.json"))) r.ConnectionFiles = {home_.Path("custom.json")};
    return r;
  }
  // One run as the uninstall command makes it: the exclusive lease, then the
  // plan's execution with the lease's created paths.
  std::pair<CleanupResult, Error> run(CleanupOptions o = {}) {
    // The plan comes before the lease, so a lock file that the lease creates is not in the frozen
    // scope. It is handed over through CreatedPaths instead, or it would look like a path that
    // appeared.
    auto plan = service().PrepareCleanup(ctx_, request());
    if (!plan) return {CleanupResult{}, plan.error()};
    auto lease = usage::Acquire(ctx_, home_.Config(), true);
    if (!lease) return {CleanupResult{}, lease.error()};
    // A shared pointer, because the guard lambda keeps its own copy and std::function needs a
    // copyable callable.
    std::shared_ptr<usage::Lease> held = std::move(*lease);
    // The guard and the credential step are filled in only when the test left them empty, so a
    // test can replace one and keep the other real.
    if (!o.ValidateGuards) o.ValidateGuards = [held] { return held->Validate(); };
    o.CreatedPaths = held->CreatedPaths();
    if (!o.CleanupCredentials) {
      o.CleanupCredentials = [this](const Context& c, const std::vector<CredentialStore>& s) {
        return removeCredentials(c, s, keys_.Runner(), 10000);
      };
    }
    auto result = service().ExecuteCleanup(ctx_, *plan, o);
    (void)held->Close();
    return result;
  }
  // Gives "none" when no journal can be loaded, which is the state both before a cleanup starts
  // and after it is complete.
  std::string phase() {
    auto j = loadCleanupJournal(home_.Config());
    return j ? j->phase : std::string("none");
  }
  // The two positive checks matter as much as the rest: the unrelated cache file and the parent
  // config folder must still be there.
  void expectAllGone() {
    EXPECT_FALSE(exists(home_.Config()));
    EXPECT_FALSE(exists(home_.Cache()));
    EXPECT_FALSE(exists(home_.Path("custom.json")));
    EXPECT_TRUE(exists(home_.Path("cache/keep.txt")));
    EXPECT_TRUE(exists(home_.Path("config")));
    EXPECT_EQ(fakeKeychains::Count(keychain_), 0);
  }

  fixtureHome home_;
  fakeKeychains keys_;
  std::string keychain_;
  Context ctx_ = Context::Background();
};

TEST_F(Cleanup, ADataOnlyCleanupRemovesExactlyTheScope) {
  auto plan = service().PrepareCleanup(ctx_, request());
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_FALSE(plan->Recovery);
  // A fresh plan starts at the credentials phase; user files come after it.
  EXPECT_EQ(plan->frozen.phase, "credentials");
  auto [result, err] = run();
  ASSERT_FALSE(err) << err.Message();
  // Compares the encoded text, so a change in field order, list order or spelling fails here as
  // well as a wrong value.
  EXPECT_EQ(
      json::EncodeText(result),
      R"({"schema_version":"quinda.uninstall-cleanup.v1","state":"complete",)"
      R"("removed":["credentials","user_files"],"remaining":[],"external_items":)"
      R"(["other_users","offline_keychains","bitbucket_and_browser","projects_and_downloads",)"
      R"("ai_client_registrations","unselected_custom_connections","environment_credentials"],)"
      R"("verification":"selected_user_data_absent","next_action":"none"})");
  expectAllGone();
}

// Each block adds one obstacle to the scope and takes it away again before the next, so each
// refusal has a single cause.
TEST_F(Cleanup, PlansAreRefusedOnUnsafeOrChangedScopes) {
  Request other;
  // This file exists and belongs to the user, but its content is not a connection document.
  other.ConnectionFiles = {home_.Path("cache/keep.txt")};
  EXPECT_TRUE(service().PrepareCleanup(ctx_, other).error().Is(errCleanupUnverified()));
  ASSERT_EQ(::symlink("/etc", home_.Path("cache/quinda/link").c_str()), 0);
  EXPECT_TRUE(service().PrepareCleanup(ctx_, request()).error().Is(errCleanupUnverified()));
  ::unlink(home_.Path("cache/quinda/link").c_str());
  // Adds a keychain to the tool's list that cannot be found. The error differs from the others
  // because the set of credential stores is then incomplete.
  keys_.extra = {"    \"/nonexistent/keychain\""};
  EXPECT_TRUE(
      service().PrepareCleanup(ctx_, request()).error().Is(errCredentialStoresIncomplete()));
  keys_.extra.clear();
  Request agent = request();
  agent.Agent = true;
  EXPECT_TRUE(service().PrepareCleanup(ctx_, agent).error().Is(errCleanupUnverified()));
}

TEST_F(Cleanup, AScopeThatChangedAfterThePlanRemovesNothing) {
  auto plan = service().PrepareCleanup(ctx_, request());
  ASSERT_TRUE(plan);
  // Written between the plan and its execution, so the folder now holds a path that the frozen
  // scope does not know.
  home_.Write("config/quinda/new-file", "appeared");
  CleanupOptions o;
  // Guard and credential step are stubs that succeed, which leaves the comparison of the scope as
  // the reason for the refusal.
  o.ValidateGuards = [] { return Status{}; };
  o.CleanupCredentials = [](const Context&, const std::vector<CredentialStore>&) {
    return Status{};
  };
  auto [result, err] = service().ExecuteCleanup(ctx_, *plan, o);
  EXPECT_TRUE(err.Is(errCleanupScopeChanged()));
  EXPECT_EQ(result.state, "not_removed");
  // The refusal must come before the journal is first saved. A journal left here would turn the
  // next attempt into a recovery of a cleanup that removed nothing.
  EXPECT_EQ(phase(), "none");
  EXPECT_EQ(fakeKeychains::Count(keychain_), 3);
  EXPECT_TRUE(exists(home_.Path("config/quinda/config.json")));
}

TEST_F(Cleanup, AFailedCredentialRemovalIsPartialAndResumes) {
  // Every deletion by the keychain tool now fails, so the run stops in its first phase and no user
  // file may be touched.
  keys_.fail_delete = true;
  auto [result, err] = run();
  EXPECT_TRUE(err.Is(errCleanupUnfinished()));
  EXPECT_EQ(result.state, "partial");
  EXPECT_EQ(result.verification, "incomplete");
  EXPECT_TRUE(result.removed.empty());
  EXPECT_EQ(result.remaining, (Names{"credentials", "user_files"}));
  EXPECT_EQ(phase(), "credentials");
  // Resuming keeps the recorded scope even without naming the connection file again.
  auto plan = service().PrepareCleanup(ctx_, {});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Recovery);
  Request different;
  // A resume may leave the connection files out, but naming one outside the recorded scope is
  // refused.
  different.ConnectionFiles = {home_.Path("cache/keep.txt")};
  EXPECT_TRUE(service().PrepareCleanup(ctx_, different).error().Is(errCleanupUnverified()));
  keys_.fail_delete = false;
  auto [again, again_err] = run();
  ASSERT_FALSE(again_err) << again_err.Message();
  expectAllGone();
}

TEST_F(Cleanup, AResumedUserFileStepRefusesKeychainItemsThatCameBack) {
  // The first removal succeeds and the second fails, which is why the result lists
  // "some_user_files" and the journal stays at user_files.
  int removals = 0;
  CleanupOptions o;
  o.remove = [&removals](const frozenEntry& e) -> Status {
    if (++removals == 2) return Fail("stop");
    return removeCleanupEntry(e);
  };
  auto [result, err] = run(o);
  EXPECT_EQ(result.state, "partial");
  EXPECT_EQ(result.removed, (Names{"credentials", "some_user_files"}));
  EXPECT_EQ(phase(), "user_files");
  // An item returns after the credential phase was recorded as done.
  fakeKeychains::SetCount(keychain_, 1);
  int credential_calls = 0;
  CleanupOptions count;
  count.CleanupCredentials = [&](const Context&, const std::vector<CredentialStore>&) {
    ++credential_calls;
    return Status{};
  };
  auto [blocked, blocked_err] = run(count);
  EXPECT_EQ(blocked.state, "partial");
  // The resumed run must stop at the keychain check and may not quietly repeat the credential
  // step, whose phase is already over.
  EXPECT_EQ(credential_calls, 0);
  // Once the item is gone again, the same journal can be finished.
  fakeKeychains::SetCount(keychain_, 0);
  auto [done, done_err] = run();
  ASSERT_FALSE(done_err) << done_err.Message();
  expectAllGone();
}

TEST_F(Cleanup, AFailedFinalizeAwaitsFinalization) {
  CleanupOptions o;
  // Fails the caller's last step, after the user data is gone. The caller gets this error's own
  // text back, not a general one.
  o.Finalize = [](const Context&) -> Status { return Fail("helper said no"); };
  auto [result, err] = run(o);
  EXPECT_EQ(err.Message(), "helper said no");
  EXPECT_EQ(result.state, "pending_finalization");
  // Only the journal and the folder that holds it are left at this point, so the result no longer
  // names user files.
  EXPECT_EQ(result.remaining, Names{"cleanup_bookkeeping"});
  EXPECT_EQ(result.next_action, "quinda uninstall");
  EXPECT_EQ(phase(), "finalizing");
  EXPECT_FALSE(exists(home_.Cache()));
  CleanupOptions ok;
  int finalized = 0;
  ok.Finalize = [&finalized](const Context&) {
    ++finalized;
    return Status{};
  };
  auto [done, done_err] = run(ok);
  ASSERT_FALSE(done_err) << done_err.Message();
  // The retry calls the finalizer again, and just once, because the failed call did not count as
  // done.
  EXPECT_EQ(finalized, 1);
  expectAllGone();
}

TEST_F(Cleanup, FinalKeychainItemsSendTheJournalBackToCredentials) {
  CleanupOptions o;
  o.Finalize = [](const Context&) -> Status { return Status{}; };
  // Puts an item back right after the journal is saved as finalizing, the last moment at which the
  // keychains can still be found dirty.
  o.afterStep = [this](const std::string& step) {
    if (step == "saved:finalizing") fakeKeychains::SetCount(keychain_, 1);
  };
  auto [result, err] = run(o);
  EXPECT_EQ(result.state, "partial");
  // Credentials appear both here and under remaining: the earlier items were removed, and a new
  // one has to be removed again.
  EXPECT_EQ(result.removed[0], "credentials");
  EXPECT_EQ(result.remaining, (Names{"credentials", "user_files"}));
  // The phase moves backwards, so the next run repeats the credential step instead of refusing as
  // it does in user_files.
  EXPECT_EQ(phase(), "credentials");
  auto [done, done_err] = run();
  ASSERT_FALSE(done_err) << done_err.Message();
  expectAllGone();
}

// A crash after any step that changed the disk: the process ends there, and
// running the cleanup again finishes the same scope.
TEST_F(Cleanup, ACrashAfterEveryStepResumes) {
  // The names are recorded by one undisturbed run; the loop then uses the position of each step as
  // its crash point, and the name only in messages.
  std::vector<std::string> steps;
  CleanupOptions probe;
  probe.afterStep = [&steps](const std::string& s) { steps.push_back(s); };
  // Count the steps on a twin of this fixture.
  {
    auto [r, e] = run(probe);
    ASSERT_FALSE(e) << e.Message();
  }
  // If the hook stopped firing, the loop below would test little or nothing and still pass; this
  // sets a floor.
  ASSERT_GT(steps.size(), 8u);
  for (size_t k = 0; k < steps.size(); ++k) {
    SetUp();
    // The crash must end a real process. The child works on the same files on disk, while its
    // changes to memory do not reach the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
      CleanupOptions crash;
      size_t seen = 0;
      crash.afterStep = [&](const std::string&) {
        // With k = 0 the child ends at the first step, with k = 1 at the second. _exit runs no
        // destructors, so nothing is tidied up, as in a real crash.
        if (seen++ == k) ::_exit(0);
      };
      (void)run(crash);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 0 means that the crash point was reached. A child that got through the whole run
    // leaves with 1 and fails the test.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << steps[k];
    // The parent resumes from what the child left on disk and must get to the same end state from
    // every step.
    auto [result, err] = run();
    ASSERT_FALSE(err) << "after " << steps[k] << ": " << err.Message();
    EXPECT_EQ(result.state, "complete");
    expectAllGone();
  }
}

// A crash inside a save leaves the save's temporary file beside the journal;
// it is the cleanup's own, so the next run neither counts it as a change of
// scope nor leaves it behind.
TEST_F(Cleanup, ACrashInsideAJournalSaveResumes) {
  // Counts the names in the config folder that the cleanup recognises as its own temporary files.
  auto temporaries = [this] {
    int n = 0;
    for (const std::string& name : sys::testing::ListDir(home_.Config())) {
      n += journalTemporaryName(name) ? 1 : 0;
    }
    return n;
  };
  // Each value picks the journal save in which the child dies, so the crash is tried at the first,
  // second and third save.
  for (int save : {1, 2, 3}) {
    SetUp();
    pid_t pid = ::fork();
    if (pid == 0) {
      CleanupOptions crash;
      int saves = 0;
      // This hook runs while the temporary file exists but does not yet carry the journal's name,
      // so ending the process here leaves it behind.
      crash.journal.rename = [&](int) -> Status {
        if (++saves == save) ::_exit(0);
        return {};
      };
      (void)run(crash);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "save " << save;
    // Shows that the crash really left a file; without this the resume below could pass with
    // nothing to deal with.
    EXPECT_EQ(temporaries(), 1) << "save " << save;
    auto [result, err] = run();
    ASSERT_FALSE(err) << "save " << save << ": " << err.Message();
    EXPECT_EQ(result.state, "complete");
    expectAllGone();
  }
  // The name needs exactly 24 lower-case hex digits: this one has 23, the next has capitals, and
  // the last one fits. A looser match would treat a user's file as the cleanup's own.
  EXPECT_FALSE(journalTemporaryName(".cleanup-0123456789abcdef0123456"));
  EXPECT_FALSE(journalTemporaryName(".cleanup-0123456789ABCDEF01234567"));
  EXPECT_TRUE(journalTemporaryName(".cleanup-0123456789abcdef01234567"));
}

// The last removals fail after the usage lock went; the program's own locks
// then make their files again, and the next run still finishes.
TEST_F(Cleanup, LockFilesMadeAgainAfterAStoppedCleanupAreNoChangeOfScope) {
  struct Case {
    const char* name;
    std::function<void()> between;  // after the stopped run
  };
  const std::vector<Case> cases = {
      {"the next run's lease makes the usage lock", [] {}},
      {"another command's lease made it", [this] { home_.Write("config/quinda/.usage.lock", ""); }},
      {"an update lock made the cache root again",
       [this] {
         home_.Dir("cache/quinda");
         home_.Dir("cache/quinda/maintenance");
         home_.Write("cache/quinda/maintenance/lock", "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    CleanupOptions o;
    o.remove = [this](const frozenEntry& e) -> Status {
      // Refuses only the config folder itself, so the entries inside it are already gone when the
      // run stops.
      if (e.path == home_.Config()) return Fail("folder busy");
      return removeCleanupEntry(e);
    };
    auto [stopped, stopped_err] = run(o);
    EXPECT_EQ(stopped.state, "partial");
    EXPECT_EQ(phase(), "finalizing");
    // Confirms the starting point of each case: the lock file is gone, so whatever is there later
    // was made again.
    EXPECT_FALSE(exists(home_.Path("config/quinda/.usage.lock")));
    c.between();
    auto [done, done_err] = run();
    ASSERT_FALSE(done_err) << done_err.Message();
    expectAllGone();
  }
}

// After a stopped cleanup the data changed: a resume shows a fresh preview
// of the widened scope to confirm, and finishes, instead of failing as a
// changed scope every time.
TEST_F(Cleanup, AResumeOverChangedDataWidensItsScopeOnceConfirmed) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"folder metadata a file manager wrote",
       [this] { home_.Write("config/quinda/mcp/.DS_Store", "metadata"); }},
      {"a file rewritten", [this] { home_.Write("cache/quinda/update-cache.json", "{\"x\":1}"); }},
      {"a new folder", [this] { home_.Dir("cache/quinda/more"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    int removals = 0;
    CleanupOptions o;
    // Stops at the second removal, so one recorded path is already missing when the scope is
    // compared again.
    o.remove = [&removals](const frozenEntry& e) -> Status {
      if (++removals == 2) return Fail("stop");
      return removeCleanupEntry(e);
    };
    auto [stopped, stopped_err] = run(o);
    ASSERT_EQ(stopped.state, "partial");
    ASSERT_EQ(phase(), "user_files");
    // Prepared before the change, as a control: a path that the cleanup itself removed may not be
    // taken for changed data.
    auto unchanged = service().PrepareCleanup(ctx_, {});
    ASSERT_TRUE(unchanged) << unchanged.error().Message();
    EXPECT_FALSE(unchanged->Rescoped) << "paths already removed are no change";

    c.change();
    auto plan = service().PrepareCleanup(ctx_, {});
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_TRUE(plan->Recovery);
    EXPECT_TRUE(plan->Rescoped);
    // Widening the scope keeps the phase, so the finished credential step is not started over.
    EXPECT_EQ(plan->frozen.phase, "user_files");
    // run() prepares its own plan, so it goes through the widening again and executes that result,
    // not the plan inspected above.
    auto [done, done_err] = run();
    ASSERT_FALSE(done_err) << done_err.Message();
    expectAllGone();
  }

  // What a fresh plan refuses, a widened one refuses too.
  SetUp();
  CleanupOptions stop;
  // Fails at the first removal, so the journal stands at user_files while the files are still
  // there.
  stop.remove = [](const frozenEntry&) -> Status { return Fail("stop"); };
  (void)run(stop);
  ASSERT_EQ(phase(), "user_files");
  // Adds a link to the changed data, which a resume must refuse just as a first plan does.
  ASSERT_EQ(::symlink("/etc", home_.Path("cache/quinda/link").c_str()), 0);
  EXPECT_TRUE(service().PrepareCleanup(ctx_, {}).error().Is(errCleanupUnverified()));
}

}  // namespace
}  // namespace quinda::uninstall

namespace quinda::uninstall {
namespace {

// Takes a snapshot of a file, changes something, and checks whether the removal still goes ahead.
TEST(CheckedRemoval, OnlyTheFrozenObjectIsRemoved) {
  testing::fixtureHome home;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool removed;
  };
  // A file that is already gone counts as removed, which lets a resumed cleanup pass over it. The
  // rewritten file has 6 bytes instead of 7. The replaced one has the same bytes but is another
  // object, and the last case changes only the mode.
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, true},
      {"already gone", [](const std::string& p) { ::unlink(p.c_str()); }, true},
      {"content rewritten",
       [](const std::string& p) { sys::testing::WriteFile(p, "other!", 0600); }, false},
      {"replaced",
       [](const std::string& p) {
         sys::testing::WriteFile(p + ".new", "content", 0600);
         ::rename((p + ".new").c_str(), p.c_str());
       },
       false},
      {"permissions", [](const std::string& p) { ::chmod(p.c_str(), 0644); }, false},
  };
  home.Dir("d");
  for (const Case& c : cases) {
    const std::string path = home.Path("d/file");
    home.Write("d/file", "content");
    auto entry = snapshotCleanupPath(path, true);
    ASSERT_TRUE(entry) << c.name;
    c.change(path);
    Status got = removeCleanupEntry(*entry);
    EXPECT_EQ(static_cast<bool>(got), c.removed) << c.name;
    EXPECT_EQ(exists(path), !c.removed && std::string(c.name) != "already gone") << c.name;
    if (!c.removed) {
      EXPECT_TRUE(got.error().Is(errCleanupUnverified())) << c.name;
    }
    ::unlink(path.c_str());
  }
  // A folder is removed when empty, whatever its times, and never when it holds anything.
  home.Dir("d/sub");
  auto folder = snapshotCleanupPath(home.Path("d/sub"), false);
  ASSERT_TRUE(folder);
  // Adding and deleting this file alters the folder's modification time, yet the removal below
  // must still succeed; for folders only emptiness and identity can decide.
  home.Write("d/sub/late", "x");
  EXPECT_FALSE(removeCleanupEntry(*folder));
  ::unlink(home.Path("d/sub/late").c_str());
  EXPECT_TRUE(removeCleanupEntry(*folder));
  // A parent folder swapped for another of the same name keeps the entry.
  home.Write("d/file", "content");
  auto entry = snapshotCleanupPath(home.Path("d/file"), false);
  ASSERT_TRUE(entry);
  // The file is moved into the new folder by rename, so it keeps its inode, mode, size and times.
  // Only the identity of its parent is different, and that alone must stop the removal.
  ASSERT_EQ(::rename(home.Path("d").c_str(), home.Path("old").c_str()), 0);
  home.Dir("d");
  ASSERT_EQ(::rename(home.Path("old/file").c_str(), home.Path("d/file").c_str()), 0);
  EXPECT_TRUE(removeCleanupEntry(*entry).error().Is(errCleanupUnverified()));
  EXPECT_TRUE(exists(home.Path("d/file")));
}

// Calls compareCleanup directly with different lists of created paths. Such a path is accepted
// only if it is one of those the cleanup expects, comes with an identity and was not in the plan.
TEST_F(Cleanup, CreatedPathsMustBeRetainedNewAndUnchanged) {
  auto plan = service().PrepareCleanup(ctx_, request());
  ASSERT_TRUE(plan);
  home_.Write("config/quinda/.usage.lock", "");
  auto info = sys::Lstat(home_.Path("config/quinda/.usage.lock"));
  ASSERT_TRUE(info);
  // A copy, because a successful comparison adds the created paths to the journal it is given.
  cleanupJournal j = plan->frozen;
  // Not a retained path.
  std::vector<usage::CreatedPath> stray = {{home_.Path("config/quinda/config.json"), *info}};
  EXPECT_TRUE(service().compareCleanup(ctx_, j, false, stray).error().Is(errCleanupScopeChanged()));
  // No identity.
  std::vector<usage::CreatedPath> blank = {{home_.Path("config/quinda/.usage.lock"), {}}};
  EXPECT_TRUE(service().compareCleanup(ctx_, j, false, blank).error().Is(errCleanupScopeChanged()));
  // Without it the new lock file is a path that appeared.
  EXPECT_TRUE(service().compareCleanup(ctx_, j, false, {}).error().Is(errCleanupScopeChanged()));
  std::vector<usage::CreatedPath> lock = {{home_.Path("config/quinda/.usage.lock"), *info}};
  ASSERT_TRUE(service().compareCleanup(ctx_, j, false, lock));
  // The new entry has to be put in its place by path and not appended at the end.
  EXPECT_TRUE(
      std::is_sorted(j.entries.begin(), j.entries.end(),
                     [](const frozenEntry& a, const frozenEntry& b) { return a.path < b.path; }));
  EXPECT_EQ(j.entries.size(), plan->frozen.entries.size() + 1);
  // A keychain store whose state changed fails a fresh comparison.
  fakeKeychains::SetCount(keychain_, 0);
  // Starts from the plan's own scope again, since j already contains the lock file.
  cleanupJournal again = plan->frozen;
  EXPECT_TRUE(
      service().compareCleanup(ctx_, again, false, lock).error().Is(errCleanupScopeChanged()));
}

}  // namespace
}  // namespace quinda::uninstall
