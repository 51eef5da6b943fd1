#include "cmd/quinda-maintenance/helper.hpp"

#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/handoff.hpp"
#include "internal/installusage/gate.hpp"
#include "internal/macnative/native.hpp"
#include "internal/macnative/process.hpp"
#include "internal/macnative/protected.hpp"
#include "internal/macnative/removal.hpp"
#include "internal/macpackage/verify.hpp"
#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/maintenance/machine_status.hpp"
#include "internal/maintenance/removal.hpp"
#include "internal/maintenance/stream.hpp"
#include "internal/sys/file_info.hpp"

extern char** environ;

namespace quinda::helper {
namespace {

using maintenance::kMachineHelper;
constexpr std::chrono::seconds kIntakeLimit{3};

struct helperInput {
  std::string frame;
  bool removal = false;
  Error err;
};

void readInput(std::shared_ptr<Handoff<helperInput>> slot) {
  maintenance::FdReader in(0);
  helperInput got;
  auto frame = maintenance::ReadFrame(in);
  if (!frame) {
    got.err = maintenance::ErrInvalidRequest();
    slot->Put(std::move(got));
    return;
  }
  got.frame = std::move(*frame);
  if (maintenance::DecodeRemovalRequest(got.frame)) {
    got.removal = true;
    slot->Put(std::move(got));
    return;
  }
  // An update request is the whole input: nothing may follow it.
  char extra = 0;
  auto more = in.Read(&extra, 1);
  if (!more || *more != 0 || !maintenance::DecodeRequest(got.frame)) {
    got.err = maintenance::ErrInvalidRequest();
  }
  slot->Put(std::move(got));
}

struct control {
  std::string frame;
  Error err;
};

// Writes every byte on standard output from a task of its own, so the end of
// the context stops the wait even while a reader stalls the pipe.
quinda::Status writeHelperFrame(const Context& ctx, std::string frame) {
  auto slot = std::make_shared<Handoff<Error>>();
  std::thread([slot, frame = std::move(frame)] {
    maintenance::FdWriter out(1);
    std::size_t off = 0;
    Error err;
    while (off < frame.size()) {
      auto n = out.Write(frame.data() + off, frame.size() - off);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) {
        err = Error::Msg("short write");
        break;
      }
      off += *n;
    }
    slot->Put(err);
  }).detach();
  auto done = slot->Wait(ctx);
  if (!done) return Fail(ctx.Err());
  if (*done) return Fail(*done);
  return {};
}

Result<maintenance::RemovalControl> exchangeControl(const Context& ctx,
                                                    const maintenance::RemovalStatus& first) {
  auto frame = maintenance::EncodeRemovalStatus(first);
  if (!frame) return Fail(frame.error());
  if (auto st = writeHelperFrame(ctx, std::move(*frame)); !st) return Fail(st.error());
  auto slot = std::make_shared<Handoff<control>>();
  std::thread([slot] {
    maintenance::FdReader in(0);
    control c;
    auto frame = maintenance::ReadFrame(in);
    if (frame) {
      c.frame = std::move(*frame);
    } else {
      c.err = maintenance::ErrInvalidRequest();
    }
    slot->Put(std::move(c));
  }).detach();
  auto got = slot->Wait(ctx);
  if (!got) return Fail(ctx.Err());
  if (got->err) return Fail(got->err);
  return maintenance::DecodeRemovalControl(got->frame, first.operation_id);
}

// The gate lease as the engines hold it.
class gateLease final : public maintenance::InstallationLease {
 public:
  explicit gateLease(std::unique_ptr<installusage::Lease> l) : l_(std::move(l)) {}
  quinda::Status Close() override { return l_->Close(); }
  quinda::Status Validate() override { return l_->Validate(); }

 private:
  std::unique_ptr<installusage::Lease> l_;
};

std::string ownPath() {
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  if (path[0] != '/') {
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
    if (path.starts_with("./")) path = path.substr(2);
    path = std::string(cwd) + "/" + path;
  }
  return path;
}

// Every machine tool is reached under the install root, at its fixed path.
macpackage::VerifySettings verifySettings(const std::string& root) {
  macpackage::VerifySettings v;
  auto& t = v.tools;
  for (std::string* tool :
       {&t.pkgutil, &t.xcrun, &t.spctl, &t.lsbom, &t.codesign, &t.lipo, &t.installer}) {
    *tool = maintenance::UnderRoot(root, *tool);
  }
  v.temp_dir = maintenance::UnderRoot(root, "/private/var/tmp");
  return v;
}

maintenance::Options engineOptions(const std::string& root) {
  maintenance::Options o;
  o.StateDir = maintenance::UnderRoot(root, maintenance::kMaintenanceDir);
  macnative::NativeSettings native;
  native.root = root;
  native.verify = verifySettings(root);
  o.Native = std::make_shared<macnative::UpdateNative>(macnative::Native(native));
  macnative::RemovalSettings removal;
  removal.root = root;
  removal.verify = native.verify;
  removal.ps = maintenance::UnderRoot(root, "/bin/ps");
  o.RemovalNative = std::make_shared<macnative::RemovalNative>(removal);
  o.ExpectedOwnerUID = 0;
  o.Now = [] { return std::chrono::system_clock::now(); };
  o.AcquireInstallation =
      [root](const Context& ctx,
             bool exclusive) -> Result<std::unique_ptr<maintenance::InstallationLease>> {
    installusage::Location where;
    where.root = root;
    auto lease = installusage::Acquire(ctx, where, exclusive);
    if (!lease) {
      if (lease.error().Is(installusage::ErrBusy())) return Fail(maintenance::ErrInProgress());
      return Fail(lease.error());
    }
    return std::unique_ptr<maintenance::InstallationLease>(
        std::make_unique<gateLease>(std::move(*lease)));
  };
  return o;
}

// SUDO_UID in its canonical decimal form only (no sign, no leading zero).
std::optional<int64_t> canonicalUID(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > maintenance::kMaxOwnerUID) return std::nullopt;
  return n;
}

int runUpdate(const Context& ctx, maintenance::Engine& engine, uid_t euid,
              const std::string& sudo_uid, const std::string& frame) {
  auto request = maintenance::DecodeRequest(frame);
  if (!request) return kExitRefused;
  auto caller = macnative::ResolveCallerUID(euid, sudo_uid, *request);
  if (!caller) return kExitRefused;
  auto [status, err] = engine.Run(ctx, *caller, *request);
  auto encoded = maintenance::EncodeStatus(status);
  if (!encoded) return kExitEngine;
  if (!writeHelperFrame(ctx, std::move(*encoded))) return kExitEngine;
  return err ? kExitEngine : kExitOK;
}

int runRemoval(const Context& ctx, maintenance::Engine& engine, const std::string& sudo_uid,
               const std::string& frame) {
  auto request = maintenance::DecodeRemovalRequest(frame);
  if (!request) return kExitRefused;
  auto caller = canonicalUID(sudo_uid);
  if (!caller || *caller != request->owner_uid) return kExitRefused;
  auto [status, err] = engine.RunRemoval(ctx, *caller, exchangeControl, *request);
  auto encoded = maintenance::EncodeRemovalStatus(status);
  if (!encoded) return kExitEngine;
  if (!writeHelperFrame(ctx, std::move(*encoded))) return kExitEngine;
  return err ? kExitEngine : kExitOK;
}

// Each limit that a child would die of goes to unlimited; where the hard
// limit cannot be raised, the soft one goes as far as it allows.
void liftLimits() {
  for (int resource : {RLIMIT_FSIZE, RLIMIT_CPU}) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(resource, &unlimited) == 0) continue;
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) continue;
    now.rlim_cur = now.rlim_max;
    (void)::setrlimit(resource, &now);
  }
}

int run(int argc, char** argv) {
  const uid_t euid = ::geteuid();
  const char* sudo = std::getenv("SUDO_UID");
  const std::string sudo_uid = sudo != nullptr ? sudo : "";
  const bool initialize = argc == 2 && std::string_view(argv[1]) == "--initialize-usage";
  if (euid != 0 || (argc != 1 && !initialize)) return kExitRefused;
  // A caller's file-size limit must fail the one write, which is checked and
  // cleaned up, instead of ending the helper half-way through a state file
  // (a closed pipe is already one: main ignores SIGPIPE at start). Children
  // get the default dispositions back.
  ::signal(SIGXFSZ, SIG_IGN);
  // Nor may the caller's shell shape what the helper makes: a creation mask
  // would narrow its folders (and a run killed before its chmod would leave
  // them so), and a file-size or processor-time limit would stop the
  // installer it starts half-way.
  ::umask(022);
  liftLimits();

  const std::string self = ownPath();
  const std::string root = InstallRootFor(self);
  if (root.empty()) return kExitRefused;

  ::clearenv();
  ::setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
  ::setenv("TMPDIR", "/private/var/tmp", 1);
  Context ctx = Context::Background().WithTimeout(maintenance::kRunLimit);

  // The whole chain from the real "/" down, so an install root in front of
  // the fixed path is held to the same ownership rules as the path itself.
  if (!macnative::Protected("/", self)) return kExitSelfCheck;
  if (!macpackage::VerifyExecutable(ctx, verifySettings(root), self)) return kExitSelfCheck;

  if (initialize) {
    installusage::Location gate;
    gate.root = root;
    if (!installusage::Initialize(gate)) return kExitSelfCheck;
    // A reinstall also mends what an earlier run left narrowed: taking the
    // lock gives the helper's own folders their modes back. A machine that
    // never ran the helper has no state folder, and none is made here.
    maintenance::Engine engine(engineOptions(root));
    if (sys::Lstat(engine.Opts().StateDir)) (void)engine.lock();
    return kExitOK;
  }

  auto slot = std::make_shared<Handoff<helperInput>>();
  std::thread(readInput, slot).detach();
  auto input = slot->Wait(Context::Background(), std::chrono::steady_clock::now() + kIntakeLimit);
  if (!input || input->err) return kExitRefused;

  maintenance::Engine engine(engineOptions(root));
  if (input->removal) return runRemoval(ctx, engine, sudo_uid, input->frame);
  return runUpdate(ctx, engine, euid, sudo_uid, input->frame);
}

}  // namespace

std::string InstallRootFor(std::string_view own_path) {
  if (own_path == kMachineHelper) return "/";
  if (own_path.size() <= kMachineHelper.size() || !own_path.ends_with(kMachineHelper)) return "";
  std::string root(own_path.substr(0, own_path.size() - kMachineHelper.size()));
  if (!maintenance::IsCleanAbsolute(root)) return "";
  return root;
}

int Main(int argc, char** argv) {
  int code = run(argc, argv);
  // Reader and writer tasks may still be blocked on the pipes; nothing is
  // left to flush, so the process ends here without waiting for them.
  std::_Exit(code);
}

}  // namespace quinda::helper
