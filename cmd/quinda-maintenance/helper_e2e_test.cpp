// The built helper, run as root from its fixed path inside a temporary
// root-owned installation, with fake macOS tools at their fixed paths under
// that root. Every test compares the status frames and the exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quinda-maintenance/installation_testing.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/removal.hpp"
#include "internal/maintenance/request.hpp"
#include "internal/maintenance/stream.hpp"
#include "internal/sys/proc.hpp"
#include "internal/sys/process.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/spawn.hpp"

namespace quinda {
namespace {

namespace mt = maintenance;

constexpr std::string_view kHelper = "/Library/Application Support/Quinda/quinda-maintenance";
constexpr std::string_view kSupport = "/Library/Application Support/Quinda";
constexpr std::string_view kMaintenance = "/Library/Application Support/Quinda/maintenance";
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

using quinda::testing::Installation;
using quinda::testing::slurp;

// The helper started as sudo would start it: fixed path, SUDO_UID set. A run
// that has not been waited for within kRunLimit is killed, so a read of its
// output ends and the test fails, naming the run, instead of hanging.
class Helper {
 public:
  // A quiet machine's bound; the watchdog stretches it by the test time factor.
  static constexpr std::chrono::seconds kRunLimit{20};

  Helper(const std::string& path, const std::vector<std::string>& args,
         const std::string& sudo_uid) {
    auto in = sys::MakePipe();
    auto out = sys::MakePipe();
    if (!in || !out) std::abort();
    sys::ExecSpec exec;
    exec.path = path;
    exec.argv = {path};
    exec.argv.insert(exec.argv.end(), args.begin(), args.end());
    // The sanitizer build would lower the core limit of its own accord.
    exec.env = {"PATH=/usr/bin:/bin", "LANG=C", "ASAN_OPTIONS=disable_coredump=0"};
    if (!sudo_uid.empty()) exec.env.push_back("SUDO_UID=" + sudo_uid);
    sys::UniqueFd err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto child = sys::SpawnWith(exec, std::move(in->read), std::move(out->write), std::move(err));
    if (!child) std::abort();
    child_ = *child;
    in_ = std::move(in->write);
    out_ = std::move(out->read);
    watchdog_ = std::thread([this, pid = child_.Pid()] {
      std::unique_lock lock(mu_);
      if (!stopped_.wait_for(lock, testsupport::Scaled(kRunLimit), [this] { return done_; })) {
        ::kill(pid, SIGKILL);
        killed_ = true;
      }
    });
  }
  ~Helper() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    stopped_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  void Send(std::string_view bytes) {
    mt::FdWriter w(in_.Get());
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n = w.Write(bytes.data() + off, bytes.size() - off);
      if (!n || *n == 0) return;
      off += *n;
    }
  }
  void CloseInput() { in_.Reset(); }
  pid_t Pid() const { return child_.Pid(); }
  std::string Frame() {
    mt::FdReader r(out_.Get());
    auto f = mt::ReadFrame(r);
    return f ? *f : "";
  }
  // Everything left on standard output, then the exit code. With input left
  // open, the helper has to end on its own.
  int Wait(std::string* rest = nullptr, bool close_input = true) {
    if (close_input) CloseInput();
    std::string tail;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(out_.Get(), buf, sizeof buf);
      if (n <= 0) break;
      tail.append(buf, static_cast<std::size_t>(n));
    }
    if (rest != nullptr) *rest = tail;
    auto st = child_.Wait();
    bool killed;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      killed = killed_;
    }
    stopped_.notify_all();
    if (killed)
      ADD_FAILURE() << "the helper ran past " << testsupport::Scaled(kRunLimit).count()
                    << " ms and was killed";
    return st && st->exited ? st->code : -1;
  }

 private:
  sys::Child child_;
  sys::UniqueFd in_, out_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool done_ = false, killed_ = false;
  std::thread watchdog_;
};

mt::Request updateRequest(const std::string& version) {
  mt::Request r;
  r.schema_version = std::string(mt::kRequestSchemaV2);
  r.action = "update";
  r.operation_id = std::string(kID);
  r.version = version;
  r.sha256 = std::string(64, 'd');
  r.size = 100;
  r.owner_uid = 501;
  return r;
}

class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs only as root; these tests need root";
  }
  std::string helperPath() const { return install->Real(kHelper); }
  Helper start(const std::string& sudo_uid = "501", std::vector<std::string> args = {}) {
    return Helper(helperPath(), args, sudo_uid);
  }
  mt::RemovalRequest removalRequest(std::string_view id = kID) const {
    mt::RemovalRequest r;
    r.operation_id = std::string(id);
    r.owner_uid = 501;
    auto self = sys::ProcessByPid(::getpid());
    r.caller = {::getpid(), self ? sys::FormatStartTime(*self) : ""};
    r.expected_version = "1.2.3";
    r.expected_manifest = install->ManifestDigest();
    return r;
  }
  // Starts a removal and returns the helper after its first answer.
  mt::RemovalStatus ready(Helper& h, std::string_view id = kID) {
    h.Send(*mt::EncodeRemovalRequest(removalRequest(id)));
    auto first = mt::DecodeRemovalStatus(h.Frame(), id);
    EXPECT_TRUE(first);
    return first ? *first : mt::RemovalStatus{};
  }
  mt::RemovalStatus commit(Helper& h, std::string_view id = kID) {
    h.Send(*mt::EncodeRemovalControl(mt::kRemovalSchema, "user_cleanup_verified", id));
    auto last = mt::DecodeRemovalStatus(h.Frame(), id);
    EXPECT_TRUE(last);
    return last ? *last : mt::RemovalStatus{};
  }

  std::unique_ptr<Installation> install = std::make_unique<Installation>(QUINDA_HELPER_BINARY);
};

TEST_F(HelperE2E, RefusesAnyOtherPathOrArguments) {
  Helper elsewhere(QUINDA_HELPER_BINARY, {}, "501");
  std::string out;
  EXPECT_EQ(elsewhere.Wait(&out), 2);
  EXPECT_TRUE(out.empty());
  Helper extra = start("501", {"--initialize-usage", "again"});
  EXPECT_EQ(extra.Wait(&out), 2);
  Helper unknown = start("501", {"--help"});
  EXPECT_EQ(unknown.Wait(&out), 2);
}

// The helper started as sudo would start it with standard descriptors
// closed and the others on /dev/null: a closed input reads as empty and a
// closed output swallows what is written, instead of the helper reading or
// writing a file it opened under that number. Each run ends as an empty
// request does (exit 2) and leaves the usage gate as it was.
TEST_F(HelperE2E, AClosedStandardDescriptorIsReadOrWrittenAsDevNull) {
  const std::string gate = install->Real(std::string(kSupport) + "/usage.lock");
  const std::string before = slurp(gate);
  const std::vector<std::vector<int>> cases = {
      {STDIN_FILENO},
      {STDOUT_FILENO},
      {STDERR_FILENO},
      {STDIN_FILENO, STDOUT_FILENO},
      {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
  };
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    std::string path = helperPath();
    testsupport::ExecArgs exec({path}, std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C",
                                                                "SUDO_UID=501"});
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
      for (int fd : closed) ::close(fd);
      exec.Exec();
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the helper did not end";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(slurp(gate), before);
  }
}

TEST_F(HelperE2E, InitializeUsageCreatesTheGate) {
  install->root.Remove(std::string(kSupport) + "/usage.lock");
  Helper first = start("", {"--initialize-usage"});
  EXPECT_EQ(first.Wait(), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(install->Real(std::string(kSupport) + "/usage.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(slurp(install->Real(std::string(kSupport) + "/usage.lock")),
            "quinda.installation-usage.v1\n");
  Helper again = start("", {"--initialize-usage"});
  EXPECT_EQ(again.Wait(), 0) << "an existing valid gate is accepted";
}

TEST_F(HelperE2E, FailedSelfCheckExits6) {
  install->Control("codesign.exit", "1\n");
  Helper h = start("", {"--initialize-usage"});
  EXPECT_EQ(h.Wait(), 6);
}

TEST_F(HelperE2E, UpdateToAnotherLineIsUnsupported) {
  Helper h = start();
  h.Send(*mt::EncodeRequest(updateRequest("2.0.0")));
  h.CloseInput();
  auto status = mt::DecodeStatus(h.Frame());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "unsupported");
  EXPECT_EQ(status->next_action, "manual_install");
  EXPECT_EQ(status->reason, "manual_required");
  EXPECT_EQ(h.Wait(), 10);
}

TEST_F(HelperE2E, NarrowCreationMaskLeavesUsableState) {
  // sudo passes the caller's mask on; the helper's files keep their modes.
  for (int run = 0; run < 2; ++run) {
    const mode_t old = ::umask(0277);
    Helper h = start();
    ::umask(old);
    h.Send(*mt::EncodeRequest(updateRequest("2.0.0")));
    h.CloseInput();
    auto status = mt::DecodeStatus(h.Frame());
    ASSERT_TRUE(status) << run;
    EXPECT_EQ(status->state, "unsupported") << "run " << run << ": not unavailable";
    EXPECT_EQ(h.Wait(), 10);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(install->Real(std::string(kMaintenance) + "/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HelperE2E, IntakeRefusals) {
  std::string frame = *mt::EncodeRequest(updateRequest("1.2.4"));
  struct Case {
    std::string name;
    std::string sudo_uid;
    std::string input;
    bool close;
  } cases[] = {
      {"extra byte after the request", "501", frame + "x", true},
      {"SUDO_UID of another user", "502", frame, true},
      {"SUDO_UID that is no number", "5x1", frame, true},
      {"no frame at all", "501", "", true},
      {"removal with a zero-padded SUDO_UID", "0501", *mt::EncodeRemovalRequest(removalRequest()),
       true},
      {"request left open past 3 s", "501", frame, false},
  };
  for (const auto& c : cases) {
    Helper h = start(c.sudo_uid);
    h.Send(c.input);
    if (c.close) h.CloseInput();
    std::string out;
    // An open request is the helper's own to end, after its 3 s.
    EXPECT_EQ(h.Wait(&out, c.close), 2) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST_F(HelperE2E, RemovalSessionRemovesTheInstallation) {
  Helper h = start();
  mt::RemovalStatus first = ready(h);
  EXPECT_EQ(first.state, "ready");
  EXPECT_EQ(first.next_action, "confirm_user_cleanup");
  EXPECT_EQ(first.remaining->size(), 5u);
  EXPECT_TRUE(install->Exists("/usr/local/bin/quinda")) << "nothing removed before the go-ahead";
  mt::RemovalStatus last = commit(h);
  EXPECT_EQ(last.state, "removed");
  EXPECT_EQ(last.next_action, "none");
  EXPECT_EQ(h.Wait(), 0);
  for (std::string_view gone : {"/usr/local/bin/quinda", "/usr/local/share/quinda",
                                "/Library/Application Support/Quinda"}) {
    EXPECT_FALSE(install->Exists(gone)) << gone;
  }
  EXPECT_TRUE(install->Exists("/usr/local/bin")) << "the folders around stay";
}

// The helper holds what it reads and stages as root: it runs with a core
// limit of 0, which it cannot raise again, whatever its caller allowed.
TEST_F(HelperE2E, RunsWithoutCores) {
  // A caller that allows cores of any size.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_CORE, &unlimited);
  Helper h = start();
  (void)::setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(ready(h).state, "ready");
  std::istringstream limits(slurp("/proc/" + std::to_string(h.Pid()) + "/limits"));
  std::string core;
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max core file size")) core = line.substr(18);
  }
  std::istringstream fields(core);
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "0 0") << core;
  h.Send(*mt::EncodeRemovalControl(mt::kRemovalSchema, "abort", kID));
  EXPECT_FALSE(h.Frame().empty());
  EXPECT_EQ(h.Wait(), 0);
}

TEST_F(HelperE2E, AbortOrClosedInputRemovesNothing) {
  {
    Helper h = start();
    EXPECT_EQ(ready(h).state, "ready");
    h.Send(*mt::EncodeRemovalControl(mt::kRemovalSchema, "abort", kID));
    auto last = mt::DecodeRemovalStatus(h.Frame(), kID);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, "not_removed");
    EXPECT_EQ(last->next_action, "retry_uninstall");
    EXPECT_EQ(h.Wait(), 0);
  }
  {
    Helper h = start();
    EXPECT_EQ(ready(h).state, "ready");
    h.CloseInput();
    auto last = mt::DecodeRemovalStatus(h.Frame(), kID);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, "not_removed");
    EXPECT_EQ(h.Wait(), 10);
  }
  EXPECT_TRUE(install->Exists("/usr/local/bin/quinda"));
  EXPECT_FALSE(install->Exists(std::string(kSupport) + "/maintenance/removal.json"));
}

TEST_F(HelperE2E, ForeignOrChangedFilesStopRemoval) {
  struct Case {
    std::string name;
    std::function<void(const Installation&)> change;
    std::string state;
  } cases[] = {
      {"a stray file in the support folder",
       [](const Installation& i) {
         i.root.File("/usr/local/share/quinda/mine.txt", "a user's file", 0644);
       },
       "not_removed"},
      {"release.json replaced by a link",
       [](const Installation& i) {
         i.root.Symlink("/etc/hostname", "/Library/Application Support/Quinda/release.json");
       },
       "not_removed"},
      // Every entry's folders are checked before the first removal, not
      // only when its own phase comes.
      {"the command's folder writable by its group",
       [](const Installation& i) { i.root.Chmod("/usr/local/bin", 0775); }, "not_removed"},
      // Every entry's owner too: a product file root does not own would
      // otherwise stop the removal at its own turn, after others went.
      {"a product file owned by an ordinary user",
       [](const Installation& i) { i.root.Chown("/usr/local/share/quinda/NOTICE", 501); },
       "not_removed"},
      // The machine state goes last; what its removal would refuse is found
      // before anything else is removed.
      {"a stray file in the maintenance folder",
       [](const Installation& i) {
         i.root.Dir(std::string(kMaintenance), 0755);
         i.root.File(std::string(kMaintenance) + "/notes.txt", "kept", 0600);
       },
       "not_removed"},
      {"a temporary-looking file of another owner",
       [](const Installation& i) {
         i.root.Dir(std::string(kMaintenance), 0755);
         i.root.File(std::string(kMaintenance) + "/.maintenance-42", "", 0600);
         i.root.Chown(std::string(kMaintenance) + "/.maintenance-42", 501);
       },
       "not_removed"},
  };
  for (const auto& c : cases) {
    install = std::make_unique<Installation>(QUINDA_HELPER_BINARY);
    c.change(*install);
    Helper h = start();
    h.Send(*mt::EncodeRemovalRequest(removalRequest()));
    auto only = mt::DecodeRemovalStatus(h.Frame(), kID);
    ASSERT_TRUE(only) << c.name;
    EXPECT_EQ(only->state, c.state) << c.name;
    EXPECT_EQ(only->next_action, "verified_reinstall") << c.name;
    EXPECT_EQ(h.Wait(), 10) << c.name;
    // Nothing was removed: the command, and the first of the support files
    // the removal would take.
    for (const char* path : {"/usr/local/bin/quinda",
                             "/usr/local/share/quinda/third_party_licenses/fmt/LICENSE.txt"}) {
      EXPECT_TRUE(install->Exists(path)) << c.name << ": " << path;
    }
  }
}

TEST_F(HelperE2E, FolderChangedAfterTheSnapshotStopsBeforeAnyUnlink) {
  Helper h = start();
  EXPECT_EQ(ready(h).state, "ready");
  install->root.Chmod("/usr/local/share/quinda", 0775);
  mt::RemovalStatus last = commit(h);
  EXPECT_EQ(last.state, "not_removed");
  EXPECT_EQ(last.next_action, "verified_reinstall");
  EXPECT_EQ(h.Wait(), 10);
  EXPECT_TRUE(install->Exists("/usr/local/share/quinda/LICENSE"));
  EXPECT_TRUE(install->Exists("/Library/Application Support/Quinda/release.json"));
}

TEST_F(HelperE2E, CrashBetweenPhasesResumesFromTheRecord) {
  // The helper is killed while forgetting the receipt: support_files is
  // recorded as done, package_receipt as under way.
  install->Control("forget.crash", "");
  {
    Helper h = start();
    EXPECT_EQ(ready(h).state, "ready");
    h.Send(*mt::EncodeRemovalControl(mt::kRemovalSchema, "user_cleanup_verified", kID));
    EXPECT_EQ(h.Frame(), "") << "no final answer from a killed helper";
    EXPECT_EQ(h.Wait(), -1);
  }
  std::string record = slurp(install->Real(std::string(kSupport) + "/maintenance/removal.json"));
  EXPECT_NE(record.find(R"("phase":"package_receipt","completed":["support_files"])"),
            std::string::npos)
      << record;
  const std::string id(32, 'f');
  Helper h = start();
  mt::RemovalStatus first = ready(h, id);
  EXPECT_EQ(*first.remaining, (std::vector<std::string>{"package_receipt", "command", "helper",
                                                        "maintenance_state"}));
  EXPECT_EQ(commit(h, id).state, "removed");
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_FALSE(install->Exists(kSupport));
}

TEST_F(HelperE2E, TemporaryLeftByADeadHelperDoesNotStopRemoval) {
  // A helper killed inside a state write leaves its temporary behind; the
  // next one, under its lock, knows it for its own and takes it away.
  install->root.Dir(std::string(kMaintenance), 0755);
  install->root.File(std::string(kMaintenance) + "/.maintenance-123456789", "{\"sche", 0600);
  Helper h = start();
  EXPECT_EQ(ready(h).state, "ready");
  EXPECT_EQ(commit(h).state, "removed");
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_FALSE(install->Exists(kSupport));
}

TEST_F(HelperE2E, FileSizeLimitFailsTheWriteInsteadOfKillingTheHelper) {
  // A hard file-size limit that the helper may not raise stays: a state file
  // over it must be a failed write the helper answers for, not a signal that
  // ends it with a temporary left behind.
  if (std::system("/bin/sh -c 'ulimit -f 1 && ulimit -H -f unlimited' 2>/dev/null") == 0) {
    GTEST_SKIP() << "root may raise a hard limit here, and the helper lifts it";
  }
  Helper h("/bin/sh", {"-c", "ulimit -f 1 && exec \"$0\"", helperPath()}, "501");
  EXPECT_EQ(ready(h).state, "ready");
  mt::RemovalStatus last = commit(h);
  EXPECT_EQ(last.state, "not_removed");
  EXPECT_EQ(h.Wait(), 10);
  for (const auto& e : std::filesystem::directory_iterator(install->Real(kMaintenance))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".maintenance-")) << e.path();
  }
  EXPECT_TRUE(install->Exists("/usr/local/bin/quinda"));

  Helper again = start();
  EXPECT_EQ(ready(again).state, "ready");
  EXPECT_EQ(commit(again).state, "removed");
  EXPECT_EQ(again.Wait(), 0);
}

TEST_F(HelperE2E, CallersMaskAndLimitsReachNeitherTheHelperNorWhatItStarts) {
  // sudo passes the caller's creation mask and limits on. The helper's own
  // files and folders, and the tools and installer it starts, must not be
  // shaped by them: a file-size limit stops an installer half-way.
  install->Control("inherited.record", "");
  Helper h("/bin/sh",
           {"-c", "umask 0277 && ulimit -S -f 1 && ulimit -S -t 600 && exec \"$0\"", helperPath()},
           "501");
  EXPECT_EQ(ready(h).state, "ready");
  EXPECT_EQ(commit(h).state, "removed");
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_EQ(slurp(install->Real("/fixture/inherited")), "0022\nunlimited\nunlimited\n");
  EXPECT_FALSE(install->Exists("/usr/local/bin/quinda"));
}

// A helper killed between its mkdir and its chmod under a narrow creation
// mask leaves its folder narrowed: the maintenance folder 0700 (mask 077) or
// the staging folder 0500 (mask 0277). The next run, once it holds the lock,
// gives them their modes back; so does a reinstall.
TEST_F(HelperE2E, FoldersNarrowedByAnEarlierRunGetTheirModesBack) {
  struct Case {
    const char* name;
    mode_t maintenance, staging;  // 0: no such folder
  };
  auto mode = [this](std::string_view logical) {
    struct stat st {};
    return ::lstat(install->Real(logical).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  const std::string staging = std::string(kMaintenance) + "/staging";
  for (const Case& c : {Case{"maintenance folder", 0700, 0}, Case{"staging folder", 0755, 0500}}) {
    SCOPED_TRACE(c.name);
    for (bool reinstall : {false, true}) {
      install = std::make_unique<Installation>(QUINDA_HELPER_BINARY);
      install->root.Dir(staging);
      if (c.staging == 0) {
        install->root.Remove(staging);
      } else {
        install->root.Chmod(staging, c.staging);
      }
      install->root.Chmod(kMaintenance, c.maintenance);
      if (reinstall) {
        Helper init = start("", {"--initialize-usage"});
        EXPECT_EQ(init.Wait(), 0);
        EXPECT_EQ(mode(kMaintenance), 0755u);
        if (c.staging != 0) {
          EXPECT_EQ(mode(staging), 0700u);
        }
        continue;
      }
      // An update: before, every one was unavailable.
      Helper h = start();
      h.Send(*mt::EncodeRequest(updateRequest("2.0.0")));
      h.CloseInput();
      auto status = mt::DecodeStatus(h.Frame());
      ASSERT_TRUE(status);
      EXPECT_EQ(status->state, "unsupported");
      EXPECT_EQ(h.Wait(), 10);
      EXPECT_EQ(mode(kMaintenance), 0755u);
      if (c.staging != 0) {
        EXPECT_EQ(mode(staging), 0700u);
      }
      // and the removal, before unknown.
      Helper r = start();
      EXPECT_EQ(ready(r).state, "ready");
      EXPECT_EQ(commit(r).state, "removed");
      EXPECT_EQ(r.Wait(), 0);
    }
  }
  // Wider than the helper's mode, or another owner's: still refused.
  install = std::make_unique<Installation>(QUINDA_HELPER_BINARY);
  install->root.Dir(kMaintenance);
  install->root.Chmod(kMaintenance, 0775);
  Helper h = start();
  h.Send(*mt::EncodeRequest(updateRequest("2.0.0")));
  h.CloseInput();
  auto status = mt::DecodeStatus(h.Frame());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "unavailable");
  EXPECT_EQ(h.Wait(), 10);
  EXPECT_EQ(mode(kMaintenance), 0775u);
}

TEST_F(HelperE2E, RunningProductProcessBlocksRemoval) {
  install->Control("ps.extra", "999999 501 Tue Dec 15 10:00:00 2026 /opt/x/quinda-mcp\n");
  Helper h = start();
  h.Send(*mt::EncodeRemovalRequest(removalRequest()));
  auto only = mt::DecodeRemovalStatus(h.Frame(), kID);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->state, "busy");
  EXPECT_EQ(only->next_action, "close_connections");
  EXPECT_EQ(h.Wait(), 10);
}

TEST_F(HelperE2E, StoppedRemovalResumesAndBlocksUpdates) {
  install->Control("forget.exit", "1\n");
  {
    Helper h = start();
    EXPECT_EQ(ready(h).state, "ready");
    mt::RemovalStatus stopped = commit(h);
    EXPECT_EQ(stopped.state, "partial");
    EXPECT_EQ(*stopped.removed, std::vector<std::string>{"support_files"});
    EXPECT_EQ(stopped.next_action, "verified_reinstall");
    EXPECT_EQ(h.Wait(), 10);
  }
  EXPECT_TRUE(install->Exists(std::string(kSupport) + "/maintenance/removal.json"));
  {
    // While a removal is recorded, no update is even considered.
    Helper h = start();
    h.Send(*mt::EncodeRequest(updateRequest("1.2.4")));
    h.CloseInput();
    auto status = mt::DecodeStatus(h.Frame());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "unavailable");
    EXPECT_EQ(h.Wait(), 10);
  }
  install->root.Remove("/fixture/forget.exit");
  {
    // A new session resumes the recorded removal from the phase it stopped in.
    const std::string id(32, 'e');
    Helper h = start();
    mt::RemovalStatus first = ready(h, id);
    EXPECT_EQ(first.state, "ready");
    EXPECT_EQ(first.remaining->size(), 4u);
    EXPECT_EQ(commit(h, id).state, "removed");
    EXPECT_EQ(h.Wait(), 0);
  }
  EXPECT_FALSE(install->Exists(kSupport));
}

}  // namespace
}  // namespace quinda
