/*
 * Checks the command guard from outside by running commands on a test app whose installation gate
 * is replaced by one that writes to a log. The order of the log entries shows when the gate was
 * taken and released, and attempts at an exclusive user lease show whether the command's own lease
 * is still held. Further tests cover the texts and exit codes of refusals, the choice of guarded
 * commands, the counting of background work and the rule that lets a copy off the official path
 * run without a gate. Some tests fork, start threads or change the environment, and so they
 * synchronise and restore with care.
 */
#include "internal/app/shell/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/app/app_testing.hpp"
#include "internal/app/shell/installation.hpp"
#include "internal/cli/completion.hpp"
#include "internal/clierr/error.hpp"
#include "internal/installusage/gate.hpp"
#include "internal/sys/testing.hpp"
#include "internal/usage/usage.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using testing::TestApp;

// A gate that records when it was taken and released, and checks at release
// that the per-user lease is already gone (an exclusive lease is then free).
class recordingGuard final : public installationGuard {
 public:
  recordingGuard(std::vector<std::string>& log, std::string usage_dir, bool probe)
      : log_(log), usage_dir_(std::move(usage_dir)), probe_(probe) {}
  Status Close() override {
    // With probing off only the release is recorded, for tests where an exclusive lease would fail
    // for reasons other than the command's own lease.
    if (!probe_) {
      log_.push_back("gate closed");
      return {};
    }
    // An exclusive lease is refused while a shared one is held, so success here proves the
    // command's lease was closed before the gate. The probe's own lease ends with this scope.
    auto probe = usage::Acquire(Context::Background(), usage_dir_, true);
    log_.push_back(probe ? "gate closed after user lease" : "gate closed while user lease held");
    return {};
  }
  Status Validate() override { return {}; }

 private:
  std::vector<std::string>& log_;
  std::string usage_dir_;
  bool probe_;
};

// Each test gets its own temporary folder and an app pointed at it. The folder "quinda" is not
// created here, so that tests can see whether a run made it.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    dir_ = tmp_ / "quinda";
    t_.app->usageDirectory = dir_;
    // The hook reads dir_, probe_ and gate_error_ when it is called, so a test may change them
    // between runs. The app's usageDirectory is a copy and has to be set again along with dir_.
    t_.app->installationLease =
        [this](const Context&) -> Result<std::unique_ptr<installationGuard>> {
      // Logged before the error test, so a refused gate still leaves "gate taken" and the lack of
      // a closing entry shows that nothing was held.
      log_.push_back("gate taken");
      if (gate_error_) return Fail(gate_error_);
      return std::unique_ptr<installationGuard>(new recordingGuard(log_, dir_, probe_));
    };
  }
  std::string Lock() const { return dir_ + "/.usage.lock"; }

  testsupport::TempDir tmp_;
  std::string dir_;
  TestApp t_;
  std::vector<std::string> log_;
  Error gate_error_;
  bool probe_ = true;  // off where the folder cannot take an exclusive lease
};

TEST_F(GuardTest, TakesGateThenUserLeaseAndReleasesInReverse) {
  // The quiet check runs after the command; the user lease is still held then.
  t_.app->quietUpdate = [this](cli::Command&) {
    // The failure must be ErrInUse in particular; any other error would say nothing about whether
    // the lease is held.
    auto probe = usage::Acquire(Context::Background(), dir_, true);
    log_.push_back(!probe && probe.error().Is(usage::ErrInUse()) ? "post-run inside lease"
                                                                 : "post-run outside lease");
  };
  Status s = t_.Run({"capabilities"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(log_, (std::vector<std::string>{"gate taken", "post-run inside lease",
                                            "gate closed after user lease"}));
  // The folder did not exist before the run, so these are the modes that taking the lease gave to
  // the new folder and lock file.
  EXPECT_EQ(sys::testing::ModeOf(dir_), 0700);
  EXPECT_EQ(sys::testing::ModeOf(Lock()), 0600);
}

TEST_F(GuardTest, BackgroundWorkEndsBeforeTheLeasesGo) {
  std::atomic<bool> inside{false};
  std::thread worker;
  t_.app->quietUpdate = [&](cli::Command&) {
    auto [done, ok] = t_.app->beginWork();
    ASSERT_TRUE(ok);
    // The done step is copied into the thread, because the binding it comes from ends when this
    // callback returns, while the worker is still asleep.
    worker = std::thread([&, done = done] {
      // The pause lets the command's own step end first. If the release did not wait for the
      // worker, the probe after it would find the lease free and the flag would stay false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto probe = usage::Acquire(Context::Background(), dir_, true);
      inside = !probe && probe.error().Is(usage::ErrInUse());
      done();
    });
  };
  ASSERT_TRUE(t_.Run({"capabilities"}));
  // Joined before the flag is read; the run waits only for the done step, not for the thread
  // itself to end.
  worker.join();
  EXPECT_TRUE(inside);
  // After the run the list is closed: late work may not start.
  EXPECT_FALSE(t_.app->beginWork().second);
}

// Each case prepares a folder that the user lease must refuse, then compares code, message and
// exit code. DIR in the expected text stands for the folder's path, which is known only once the
// temporary folder exists.
TEST_F(GuardTest, RefusalsOfTheUserLease) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    Failure want;
  };
  const Case cases[] = {
      {"journal present",
       [](const std::string& dir) {
         // A well-formed record in a private folder, so the refusal comes from the unfinished
         // cleanup and not from a mode or a parse error.
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_TRUE(sys::testing::WriteFile(
             dir + "/uninstall-progress.json",
             R"({"schema_version":"quinda.uninstall-progress.v1","phase":"user_files"})", 0600));
       },
       {"cleanup_pending",
        "Local cleanup is unfinished. Run quinda uninstall --data-only to finish it before using "
        "this login or connection.",
        6}},
      {"folder others may write to",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
         // mkdir applies the umask, which usually strips the write bits for others; chmod sets the
         // full 0777 that the message quotes.
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       {"local_state_unavailable",
        "Quinda will not use DIR: its mode is 0777, which lets others change what it holds, and "
        "it must be 0700. Run chmod 700 DIR if nobody else wrote there, then try again. Nothing "
        "was changed.",
        6}},
      {"lock file a link",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         // The link's target is an empty private file, which would pass as a lock file, so that
         // only the link itself can be the cause.
         ASSERT_TRUE(sys::testing::WriteFile(dir + ".target", "", 0600));
         ASSERT_EQ(::symlink((dir + ".target").c_str(), (dir + "/.usage.lock").c_str()), 0);
       },
       {"local_state_unavailable",
        "Quinda will not use its configuration folder: DIR/.usage.lock is a symbolic link, which "
        "Quinda does not follow here. Remove it (rm DIR/.usage.lock) when no quinda command is "
        "running; Quinda makes it again, empty. Nothing was changed.",
        6}},
      {"lock file that holds something",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_TRUE(sys::testing::WriteFile(dir + "/.usage.lock", "xy", 0600));
       },
       {"local_state_unavailable",
        "Quinda will not use its configuration folder: DIR/.usage.lock is not empty (2 bytes); "
        "the lock file never holds anything. Remove it (rm DIR/.usage.lock) when no quinda "
        "command is running; Quinda makes it again, empty. Nothing was changed.",
        6}},
      {"folder a link that leads nowhere",
       [](const std::string& dir) {
         ASSERT_EQ(::symlink((dir + ".gone").c_str(), dir.c_str()), 0);
       },
       {"local_state_unavailable",
        "Quinda will not use its configuration folder: DIR is a symbolic link to DIR.gone, which "
        "does not exist. Create the folder it names, or point the link at an existing folder of "
        "yours, then try again. Nothing was changed.",
        6}},
      {"unreadable journal",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         // A lone brace is not valid JSON, and such a record gets the general text rather than
         // "cleanup_pending".
         ASSERT_TRUE(sys::testing::WriteFile(dir + "/uninstall-progress.json", "{", 0600));
       },
       {"local_state_unavailable",
        "Quinda could not safely open its local usage guard or cleanup record. Run quinda "
        "uninstall --dry-run to inspect the local paths. Nothing was changed.",
        6}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir fresh;
    dir_ = fresh / "quinda";
    t_.app->usageDirectory = dir_;
    log_.clear();
    // These folders are set up to be refused, so a probe at release would fail too and wrongly
    // report a held lease.
    probe_ = false;
    c.setup(dir_);
    Failure want = c.want;
    // Replaces every mention, since some messages name the folder several times; "DIR/.usage.lock"
    // becomes the full path of the lock file.
    for (std::size_t at; (at = want.message.find("DIR")) != std::string::npos;) {
      want.message.replace(at, 3, dir_);
    }
    EXPECT_EQ(FailureOf(t_.Run({"capabilities"})), want) << c.name;
    // A refused command must leave standard output empty, so that a script reading it gets no
    // partial result.
    EXPECT_EQ(t_.out->str(), "") << c.name;
    // The gate taken first is still released.
    EXPECT_EQ(log_, (std::vector<std::string>{"gate taken", "gate closed"})) << c.name;
  }
}

// Uses a real second process, so the test shows that the lease works between processes and not
// only within one.
TEST_F(GuardTest, UserLeaseHeldByAnotherProcess) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // The first pipe tells the parent that the child has the lease, the second tells the child when
  // to let go. Without the first, the command could run before the lease is taken.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The lease is held by this local while the child blocks on its read, and it ends with the
    // process. The child leaves through _exit, so it does not run the test program's exit handlers
    // a second time.
    auto held = usage::Acquire(Context::Background(), dir_, true);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried; 'n' would mean that it has no lease and the rest would prove
  // nothing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The child still has the exclusive lease when the gate closes, so a probe there could not
  // succeed.
  probe_ = false;
  EXPECT_EQ(FailureOf(t_.Run({"capabilities"})),
            (Failure{"local_state_in_use",
                     "Quinda is cleaning up this user's local data. Wait for that command to "
                     "finish before trying again.",
                     6}));
  EXPECT_EQ(log_, (std::vector<std::string>{"gate taken", "gate closed"}));
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(GuardTest, RefusedGateHoldsNothingAndTouchesNoUserState) {
  struct Case {
    Error gate;
    Failure want;
  };
  const std::string repair =
      "The installed Quinda usage guard is missing or could not be verified. Run the signed "
      "installer from https://quinda.dev/install/ to repair it, then try again.";
  // The wrapped busy error must give the same record as the bare one, as the mapping looks through
  // wrapping. The last two are stops, which come back without a record and with their own exit
  // codes, 130 and 8.
  const Case cases[] = {
      {installusage::ErrBusy(),
       {"installation_in_use",
        "Quinda is being removed from this Mac. Wait for removal to finish before opening another "
        "command or agent connection.",
        6}},
      {Error::Wrap("gate", installusage::ErrBusy()),
       {"installation_in_use",
        "Quinda is being removed from this Mac. Wait for removal to finish before opening another "
        "command or agent connection.",
        6}},
      {installusage::ErrMissing(), {"installation_guard_unavailable", repair, 6}},
      {installusage::ErrVerify(), {"installation_guard_unavailable", repair, 6}},
      {Canceled(), {"<no record>", Canceled().Message(), 130}},
      {DeadlineExceeded(), {"<no record>", DeadlineExceeded().Message(), 8}},
  };
  for (const Case& c : cases) {
    log_.clear();
    gate_error_ = c.gate;
    EXPECT_EQ(FailureOf(t_.Run({"capabilities"})), c.want) << c.gate.Message();
    EXPECT_EQ(log_, (std::vector<std::string>{"gate taken"}));
    // A mode of -1 means the path does not exist: the gate is asked before the user's folder is
    // looked for or made.
    EXPECT_EQ(sys::testing::ModeOf(dir_), -1) << "the user folder was made";
  }
}

TEST_F(GuardTest, UnguardedCommandsRunWhileTheGateIsRefused) {
  // With the gate refusing, a command that reached it would fail and leave a log entry, so success
  // and an empty log together show that it was never asked.
  gate_error_ = installusage::ErrBusy();
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"version"},
      {"help"},
      {"help", "pr"},
      {"completion"},
      {"completion", "bash"},
      {"pr"},
      {"__complete", "ver"},
      {"capabilities", "--help"},
  };
  for (const auto& args : runs) {
    Status s = t_.Run(args);
    EXPECT_TRUE(s) << (args.empty() ? "(none)" : args[0]) << ": " << s.error().Message();
  }
  // `uninstall` takes its own leases: it answers for itself, not with the gate's refusal.
  t_.app->uninstallUID = [] { return uid_t{0}; };
  Status uninstall = t_.Run({"uninstall"});
  ASSERT_FALSE(uninstall);
  EXPECT_EQ(clierr::Find(uninstall.error())->Code, "uninstall_run_as_user");
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(sys::testing::ModeOf(dir_), -1);
}

TEST_F(GuardTest, MissingConfigurationFolderIsReportedWithExitThree) {
  // With no directory set, the app has to work out the folder from the environment, which is
  // emptied below.
  t_.app->usageDirectory.clear();
  // The values are copied into strings, because the pointers from getenv may not stay valid once
  // the variables are removed.
  std::optional<std::string> home, xdg;
  if (const char* v = ::getenv("HOME")) home = v;
  if (const char* v = ::getenv("XDG_CONFIG_HOME")) xdg = v;
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  Failure got = FailureOf(t_.Run({"capabilities"}));
  // Restored before the expectations, so that a failure here cannot leave later tests without a
  // home folder.
  if (home) ::setenv("HOME", home->c_str(), 1);
  if (xdg) ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
  EXPECT_EQ(
      got, (Failure{"local_state_unavailable", "Quinda could not locate your saved settings.", 3}));
  // The gate was already held when the folder lookup failed, so it must be released. The probe
  // uses dir_, which is still a usable path.
  EXPECT_EQ(log_, (std::vector<std::string>{"gate taken", "gate closed after user lease"}));
}

TEST(CommandUsesState, Table) {
  TestApp t;
  auto root = t.app->Root();
  // The completion-request commands are not part of the plain tree and have to be added before the
  // table can look them up.
  cli::AddCompletionRequestCommands(*root);
  struct Case {
    std::vector<std::string> path;
    bool guarded;
  };
  const Case cases[] = {
      {{}, false},
      {{"capabilities"}, true},
      {{"version"}, false},
      {{"help"}, false},
      {{"completion"}, false},
      {{"completion", "zsh"}, false},
      {{"uninstall"}, false},
      {{"pr"}, false},
      {{"__complete"}, false},
      {{"__completeNoDesc"}, false},
  };
  for (const Case& c : cases) {
    cli::Command& cmd = root->FindByPath(c.path);
    EXPECT_EQ(commandUsesState(cmd), c.guarded) << cmd.CommandPath();
  }
  // Any command with a run step under another word is guarded.
  cli::Command& pr = *root->Child("pr");
  // The group "pr" is unguarded in the table, yet a command below it is guarded: the exemption of
  // a help group is not inherited.
  cli::Command& view = pr.Add("view");
  view.SetRun([](cli::Command&, const std::vector<std::string>&) { return Status{}; });
  EXPECT_TRUE(commandUsesState(view));
  // By contrast, the exemption of a top-level word covers everything below it.
  cli::Command& uninstall_sub = root->Child("uninstall")->Add("now");
  EXPECT_FALSE(commandUsesState(uninstall_sub));
}

TEST(UsageErrorMapping, CancellationsPassUnchanged) {
  // Is must still recognise the stop after mapping, because callers use it to tell a cancelled run
  // from a failed one.
  EXPECT_TRUE(usageError(Canceled()).Is(Canceled()));
  EXPECT_TRUE(usageError(DeadlineExceeded()).Is(DeadlineExceeded()));
  // The records keep no cause.
  EXPECT_FALSE(usageError(usage::ErrInUse()).Is(usage::ErrInUse()));
  EXPECT_FALSE(installationError(installusage::ErrMissing()).Is(installusage::ErrMissing()));
}

TEST(CommandWork, RegistrationAndFinish) {
  commandWork work;
  auto [done1, ok1] = work.begin();
  auto [done2, ok2] = work.begin();
  ASSERT_TRUE(ok1 && ok2);
  std::atomic<int> finished{0};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before either done step, so finish returning early would show as 0. The count goes from
    // 2 to 1 to 0, and only the last step wakes the waiter.
    finished = 1;
    done1();
    done2();
  });
  work.finish();
  EXPECT_EQ(finished, 1);
  t.join();
  auto [late, ok3] = work.begin();
  EXPECT_FALSE(ok3);
  // A refused registration gives an empty function, so callers have to look at the flag before
  // calling it.
  EXPECT_FALSE(late);
  commandWork empty;
  empty.finish();  // returns at once
  App bare;        // without a list: an open list whose done step does nothing
  auto [noop, ok4] = bare.beginWork();
  EXPECT_TRUE(ok4);
  noop();
}

// --- the official-path rule ----------------------------------------------------

TEST(OfficialPath, MissingGateIsSkippedOnlyOffTheOfficialPath) {
  struct Case {
    Error gate;
    std::optional<std::string> exe;
    bool skipped;  // else the gate's error comes back
  };
  // Only a missing gate is forgiven, and only for a path other than /usr/local/bin/quinda. An
  // unknown path counts as official, and a busy or unverified gate is an error wherever the
  // program is.
  const Case cases[] = {
      {installusage::ErrMissing(), "/home/u/bin/quinda", true},
      {installusage::ErrMissing(), "/usr/local/bin/quinda-dev", true},
      {installusage::ErrMissing(), "/usr/local/bin/quinda", false},
      {installusage::ErrMissing(), std::nullopt, false},
      {Error::Wrap("walk", installusage::ErrMissing()), "/opt/quinda", true},
      {installusage::ErrVerify(), "/opt/quinda", false},
      {installusage::ErrBusy(), "/opt/quinda", false},
  };
  for (const Case& c : cases) {
    auto got = acquirePlatformInstallation(
        Context::Background(), [&] { return c.exe; },
        [&](const Context&, const installusage::Location& loc,
            bool exclusive) -> Result<std::unique_ptr<installusage::Lease>> {
          // The location must be the fixed one owned by uid 0, and the lease a shared one,
          // whatever path the program runs from.
          EXPECT_EQ(loc.path, "/Library/Application Support/Quinda/usage.lock");
          EXPECT_EQ(loc.owner, 0u);
          EXPECT_EQ(loc.root, "/");
          EXPECT_FALSE(exclusive);
          return Fail(c.gate);
        });
    if (c.skipped) {
      ASSERT_TRUE(got) << c.exe.value_or("?");
      // Skipping is a success that carries a null guard, which is why the release step tests the
      // pointer before closing it.
      EXPECT_EQ(*got, nullptr);
    } else {
      ASSERT_FALSE(got) << c.exe.value_or("?");
      EXPECT_TRUE(got.error().Is(c.gate)) << c.exe.value_or("?");
    }
  }
}

TEST(OfficialPath, ReportedPathsAreMadeAbsoluteWithoutResolvingLinks) {
  EXPECT_EQ(absoluteExecutablePath("/usr/local/bin/quinda", "/w"), "/usr/local/bin/quinda");
  EXPECT_EQ(absoluteExecutablePath("./quinda", "/home/u"), "/home/u/quinda");
  EXPECT_EQ(absoluteExecutablePath("bin/quinda", "/home/u/"), "/home/u/bin/quinda");
  // A leading ".." is kept in the joined path: folding it away could name another file when a
  // folder before it is a link.
  EXPECT_EQ(absoluteExecutablePath("../bin/quinda", "/home/u"), "/home/u/../bin/quinda");
  EXPECT_EQ(absoluteExecutablePath("", "/home/u"), std::nullopt);
  EXPECT_EQ(absoluteExecutablePath("quinda", ""), std::nullopt);
  // This test program was started by some path; it is absolute and names it.
  auto self = startedExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->front(), '/');
  EXPECT_EQ(::access(self->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace quinda::app
