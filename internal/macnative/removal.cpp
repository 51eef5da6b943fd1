/*
 * Records, checks and deletes an installed product in phases. InspectRemoval builds a snapshot
 * from the machine manifest, VerifyRemovalSnapshot compares a snapshot with the disk,
 * RemoveRemovalEntry deletes one entry of it, and FinalizeRemoval clears the machine state once
 * command, helper and manifest are gone. Both deleting methods go through removeChecked, which
 * looks at the path afresh and unlinks it through a verified folder descriptor. Whatever doesn't
 * match what was recorded or listed stops the work with an error, so a new kind of file needs a
 * rule here before it can be removed.
 */
#include "internal/macnative/removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/sha256.hpp"
#include "internal/macpackage/manifest.hpp"
#include "internal/macpackage/tools.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/maintenance/patterns.hpp"
#include "internal/sys/dir_listing.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/process.hpp"
#include "internal/sys/sync.hpp"

namespace quinda::macnative {
namespace {

using maintenance::kMachineCommand;
using maintenance::kMachineHelper;
using maintenance::kMachineManifest;
using maintenance::kMachineShare;
using maintenance::kMachineSupport;

using maintenance::ErrInvalidRequest;
using maintenance::ErrNeedsReconciliation;
using maintenance::ErrUnverified;
using maintenance::RemovalEntry;
using maintenance::RemovalSnapshot;

constexpr std::string_view kMaintenance = "/Library/Application Support/Quinda/maintenance";
constexpr std::string_view kGate = "/Library/Application Support/Quinda/usage.lock";
// In order: 1 MiB of tool output, 128 MiB for a snapshot entry, 128 KiB for the manifest and small
// state files, 64 MiB for a staged package. A larger file is refused, so memory use stays bounded.
constexpr std::size_t kOutputCap = 1048576;
constexpr std::size_t kEntryReadCap = 134217728;
constexpr std::size_t kManifestCap = 131072;
constexpr std::size_t kPackageCap = 67108864;
// Compared byte for byte, the newline included, before the gate file may be deleted.
constexpr std::string_view kGateBytes = "quinda.installation-usage.v1\n";

// out holds both output streams. status is the exit code, or -1 when the program ended without
// one, as after a signal; callers ask for exactly 0 or 1, so -1 counts as a failure with them.
struct CommandResult {
  std::string out;
  int status = 0;
};

// Output over the cap fails the command, as does a start failure or the
// 30-second limit; an exit with a code is a result, not a failure.
Result<CommandResult> runRemovalCommand(const Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args) {
  Context limited = ctx.WithTimeout(std::chrono::seconds(30));
  sys::RunOptions o;
  o.exec.path = program;
  o.exec.argv = {program};
  o.exec.argv.insert(o.exec.argv.end(), args.begin(), args.end());
  o.exec.env = macpackage::ToolEnvironment();
  o.exec.new_session = true;
  // The receipt checks match message text, so it mustn't matter which of the two streams a tool
  // writes to.
  o.merge_output = true;
  o.stdout_cap = kOutputCap;
  auto run = sys::Run(limited, o);
  if (!run) return Fail(run.error());
  // Cut output can't be relied on: a process listing could have lost the very row that should stop
  // the removal.
  if (run->out_truncated) return Fail(ErrUnverified());
  CommandResult r;
  r.out = std::move(run->out);
  r.status = run->status.exited ? run->status.code : -1;
  return r;
}

// Reads a whole regular file of at most limit bytes. The path is inspected, opened without
// following a link, and the opened file compared with the inspected one, so a swap in between is
// refused. info_out is filled only on success, and from the open descriptor, so it describes the
// file whose bytes are returned.
Result<std::string> readRemovalFile(const std::string& path, std::size_t limit,
                                    sys::FileInfo* info_out = nullptr) {
  auto inspected = sys::Lstat(path);
  // The negative size is ruled out before the cast, which would turn it into a huge unsigned
  // number.
  if (!inspected || !inspected->IsRegular() || inspected->size < 0 ||
      static_cast<std::size_t>(inspected->size) > limit) {
    return Fail(ErrUnverified());
  }
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since it was inspected.
  auto fd = sys::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  auto opened = sys::Fstat(fd->Get());
  if (!opened || !opened->SameFile(*inspected)) return Fail(ErrUnverified());
  std::string out;
  char buf[65536];
  // The file may have grown since its size was checked. The loop stops once the limit is passed,
  // at most one 64 KiB buffer beyond it, and the check after the loop refuses the result.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrUnverified());
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return Fail(ErrUnverified());
  if (info_out != nullptr) *info_out = *opened;
  return out;
}

// Expects an absolute path: "/usr/local" gives "/usr", and "/usr" gives "/" rather than an empty
// string.
std::string parentOf(std::string_view logical) {
  auto slash = logical.rfind('/');
  return slash == 0 ? "/" : std::string(logical.substr(0, slash));
}

// Size and modification time of a folder change as its contents are deleted, so they are left out
// for folders. Device, inode, mode and the other fields still have to agree; a file must agree in
// everything.
bool sameEntry(const RemovalEntry& a, const RemovalEntry& b) {
  if (a.directory) {
    RemovalEntry x = a, y = b;
    x.size = y.size = 0;
    x.modified = y.modified = 0;
    return x == y;
  }
  return a == b;
}

// True only when the system says that the path doesn't exist. Another error, such as denied
// access, counts as present, so the absence checks fail rather than pass.
bool missing(const std::string& real) {
  auto st = sys::Lstat(real);
  return !st && sys::IsNotExist(st.error());
}

// A SHA-256 digest is 32 bytes, hence 64 hex characters; both letter cases are accepted.
bool hexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Visits every path below root (root itself first), without following links.
// The visitor answers whether to descend into a folder; a missing path stops
// the visit of that path with ENOENT unless allow_missing.
using Visitor = std::function<Result<bool>(const std::string& logical, const sys::FileInfo& info)>;

quinda::Status walk(const std::string& install_root, const std::string& logical, bool allow_missing,
                    const Visitor& visit) {
  std::string real = maintenance::UnderRoot(install_root, logical);
  auto info = sys::Lstat(real);
  if (!info) {
    if (allow_missing && sys::IsNotExist(info.error())) return {};
    return Fail(info.error());
  }
  auto descend = visit(logical, *info);
  if (!descend) return Fail(descend.error());
  if (!*descend || !info->IsDir()) return {};
  auto names = sys::SortedNames(real);
  if (!names) {
    // The folder may vanish between the lstat above and this listing, so allow_missing has to
    // apply here as well.
    if (allow_missing && sys::IsNotExist(names.error())) return {};
    return Fail(names.error());
  }
  for (const auto& name : *names) {
    // Children inherit allow_missing, and the first failure ends the whole walk, not just this
    // branch.
    if (auto st = walk(install_root, logical + "/" + name, allow_missing, visit); !st) return st;
  }
  return {};
}

// The prefix is compared with its slash, so a sibling whose name merely begins like the share
// folder isn't taken for something inside it.
bool removableSupportDirectory(std::string_view path) {
  return path == kMachineSupport || path == kMachineShare ||
         (path.size() > kMachineShare.size() &&
          path.substr(0, kMachineShare.size() + 1) == std::string(kMachineShare) + "/");
}

// perm must be met exactly; tighter permissions than listed are refused too.
struct FinalRule {
  bool directory;
  unsigned perm;
};

// The complete set of paths that may be left for the last phase. Lookup is by exact path, with no
// patterns, so a state file that the helper newly writes to the maintenance folder needs a rule
// here; otherwise VerifyRemovalSnapshot and FinalizeRemoval both refuse.
const std::map<std::string, FinalRule, std::less<>>& finalAllowList() {
  static const std::map<std::string, FinalRule, std::less<>> rules = {
      {std::string(kMaintenance) + "/lock", {false, 0600}},
      {std::string(kMaintenance) + "/operation.json", {false, 0600}},
      {std::string(kMaintenance) + "/status.json", {false, 0644}},
      {std::string(kMaintenance) + "/removal.json", {false, 0600}},
      {std::string(kMaintenance) + "/staging/package.pkg", {false, 0600}},
      {std::string(kGate), {false, 0644}},
      {std::string(kMaintenance), {true, 0755}},
      {std::string(kMaintenance) + "/staging", {true, 0700}},
      {std::string(kMachineSupport), {true, 0755}},
  };
  return rules;
}

}  // namespace

// Reads the receipt as "key: value" lines, so "volume: /" yields volume with the value "/". Lines
// without ": " are skipped, and a repeated key keeps its last value. Package ID, version and
// volume must be present and match.
bool validRemovalReceipt(std::string_view output, std::string_view package_version) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    // On a last line without a newline nl is npos, and substr then takes the rest.
    std::string_view line = output.substr(0, nl);
    std::size_t sep = line.find(": ");
    if (sep != std::string_view::npos) {
      fields[std::string(line.substr(0, sep))] = std::string(line.substr(sep + 2));
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  auto get = [&](std::string_view k) -> const std::string* {
    auto it = fields.find(k);
    return it == fields.end() ? nullptr : &it->second;
  };
  const std::string* id = get("package-id");
  const std::string* version = get("version");
  const std::string* volume = get("volume");
  const std::string* location = get("location");
  // location may be absent, empty or "/"; anything else means that the package was installed
  // somewhere other than the root of the volume.
  return id && *id == macpackage::kPackageIdentifier && version && *version == package_version &&
         volume && *volume == "/" && (!location || location->empty() || *location == "/");
}

// Accepts four fixed paths and whatever lies below the share folder. The support folder isn't
// among them: VerifyRemovalSnapshot admits it separately, RemoveRemovalEntry refuses it, and it is
// deleted by FinalizeRemoval.
bool allowedRemovalEntryPath(std::string_view path) {
  if (!maintenance::IsCleanAbsolute(path)) return false;
  if (path == kMachineCommand || path == kMachineHelper || path == kMachineManifest ||
      path == kMachineShare)
    return true;
  std::string prefix = std::string(kMachineShare) + "/";
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = path.substr(prefix.size());
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Runs for each component in turn, so an empty one, a dot name or one over 240 bytes is
    // refused at whatever depth it stands.
    if (part.empty() || part == "." || part == ".." || part.size() > 240) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Expects a base name without folders. "quinda_x" and "quinda-x" count as the product, "quindax"
// doesn't, and "quinda-oauth" is the one exception to the hyphen rule. A name under seven
// characters is no problem, as substr simply returns what is there.
bool productProcessName(std::string_view name) {
  if (name == "quinda" || name == "quinda-maintenance") return true;
  if (name.substr(0, 7) == "quinda_") return true;
  return name.substr(0, 7) == "quinda-" && name != "quinda-oauth";
}

// Checks the shape of a start time such as "Tue Nov 14 22:13:20 2023": English names, a day
// without a leading zero, a four-digit year. Fields must be parted by single blanks, because two
// in a row make an empty sixth field; parsePsRow joins them that way.
bool validStartText(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> f;
  while (!text.empty()) {
    auto sp = text.find(' ');
    f.push_back(text.substr(0, sp));
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  if (f.size() != 5) return false;
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (std::find(kDays.begin(), kDays.end(), f[0]) == kDays.end()) return false;
  if (std::find(kMonths.begin(), kMonths.end(), f[1]) == kMonths.end()) return false;
  // digits() refuses an empty field, so reading its first character is in range.
  if (!digits(f[2]) || f[2].size() > 2 || f[2][0] == '0') return false;
  std::string_view t = f[3];
  if (t.size() != 8 || t[2] != ':' || t[5] != ':' || !digits(t.substr(0, 2)) ||
      !digits(t.substr(3, 2)) || !digits(t.substr(6, 2))) {
    return false;
  }
  return f[4].size() == 4 && digits(f[4]);
}

std::string RemovalNative::real(std::string_view logical) const {
  return maintenance::UnderRoot(s_.root, logical);
}

namespace {

// The entry for a path as it stands now; with_digest reads the file.
Result<RemovalEntry> snapshotRemovalEntry(const std::string& root, std::string_view logical,
                                          const sys::FileInfo& info, bool with_digest) {
  // Only regular files and folders owned by root can be recorded, which also keeps other kinds of
  // file out of a later deletion.
  if (info.uid != 0 || info.IsSymlink() || (!info.IsDir() && !info.IsRegular())) {
    return Fail(ErrUnverified());
  }
  // The parent's device and inode go into the entry, so that the deletion can later prove that it
  // has opened the same folder.
  auto parent = sys::Lstat(maintenance::UnderRoot(root, parentOf(logical)));
  if (!parent || !parent->IsDir() || parent->uid != 0) return Fail(ErrUnverified());
  RemovalEntry e;
  e.path = std::string(logical);
  e.directory = info.IsDir();
  e.device = static_cast<uint64_t>(info.dev);
  e.inode = static_cast<uint64_t>(info.ino);
  e.parent_device = static_cast<uint64_t>(parent->dev);
  e.parent_inode = static_cast<uint64_t>(parent->ino);
  // Permission bits plus a marker for folders; validateRemovalTargetAt masks with 0777 to get the
  // bits back.
  e.mode = static_cast<uint32_t>(info.Perm()) | (e.directory ? maintenance::kDirectoryModeFlag : 0);
  e.size = info.size;
  // Nanoseconds since the epoch: 1700000000 seconds become 1.7 * 10^18, which fits in 64 signed
  // bits.
  e.modified = info.mtime_sec * 1000000000 + info.mtime_nsec;
  if (with_digest && !e.directory) {
    auto bytes = readRemovalFile(maintenance::UnderRoot(root, logical), kEntryReadCap);
    if (!bytes) return Fail(bytes.error());
    e.sha256 = sha256::HexDigest(*bytes);
  }
  return e;
}

// Opens a folder without following links, handing OpenDirNoFollow a check that wants root as owner
// and no write access for group or others. The real "/" is checked here separately beforehand.
Result<sys::UniqueFd> openRemovalDirectory(const std::string& root, std::string_view logical) {
  auto check = [](const std::string&, const sys::FileInfo& info) -> quinda::Status {
    if (info.uid != 0 || (info.mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(ErrUnverified());
    return {};
  };
  auto top = sys::Lstat("/");
  if (!top || !check("/", *top)) return Fail(ErrUnverified());
  return sys::OpenDirNoFollow(maintenance::UnderRoot(root, logical), check);
}

// Compares the open folder, and the name looked up through it, with the recorded entry. Working
// from the descriptor means that renaming a folder further up can't redirect the lookup. Size and
// digest aren't looked at here; removeChecked has compared them just before.
quinda::Status validateRemovalTargetAt(int dirfd, const RemovalEntry& e) {
  auto dir = sys::Fstat(dirfd);
  if (!dir || static_cast<uint64_t>(dir->dev) != e.parent_device ||
      static_cast<uint64_t>(dir->ino) != e.parent_inode || dir->uid != 0) {
    return Fail(ErrUnverified());
  }
  auto target = sys::LstatAt(dirfd, sys::Base(e.path));
  if (!target || static_cast<uint64_t>(target->dev) != e.device ||
      static_cast<uint64_t>(target->ino) != e.inode || target->uid != 0 ||
      (e.directory ? !target->IsDir() : !target->IsRegular()) ||
      target->Perm() != (e.mode & 0777)) {
    return Fail(ErrUnverified());
  }
  return {};
}

// Re-snapshots, then removes the name through its verified folder.
quinda::Status removeChecked(const std::string& root, const RemovalEntry& e) {
  auto info = sys::Lstat(maintenance::UnderRoot(root, e.path));
  if (!info) {
    // A path already gone counts as done, so a removal that was interrupted can be repeated with
    // the same entries.
    if (sys::IsNotExist(info.error())) return {};
    return Fail(ErrUnverified());
  }
  // A digest is computed only if the entry carries one; otherwise the two entries would differ in
  // that field alone.
  auto fresh = snapshotRemovalEntry(root, e.path, *info, !e.sha256.empty());
  if (!fresh || !sameEntry(*fresh, e)) return Fail(ErrUnverified());
  auto dir = openRemovalDirectory(root, parentOf(e.path));
  if (!dir) return Fail(ErrUnverified());
  if (!validateRemovalTargetAt(dir->Get(), e)) return Fail(ErrUnverified());
  // With AT_REMOVEDIR this acts like rmdir and fails on a folder that isn't empty, so callers must
  // delete the contents first.
  if (::unlinkat(dir->Get(), sys::Base(e.path).c_str(), e.directory ? AT_REMOVEDIR : 0) != 0) {
    return Fail(ErrUnverified());
  }
  // Syncing the folder puts the deletion on disk before the next step. If the sync fails the name
  // is gone already, and a repeat ends at the missing-path case above.
  if (!sys::SyncFd(dir->Get())) return Fail(ErrUnverified());
  return {};
}

// A path inside a folder is longer than the folder's own, so contents come before their folder:
// "/a/b/c" with six characters precedes "/a/b" with four. Equal lengths are ordered by name to
// keep the result the same each time.
void sortLongestFirst(std::vector<RemovalEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const RemovalEntry& a, const RemovalEntry& b) {
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    return a.path > b.path;
  });
}

// Walks a tree of the support folder against the final-state allow list. With
// collected, every path met gets an entry for its removal; without, the walk
// only checks, so that what the last phase would refuse stops a removal
// before it has removed anything (a staged package is then not read).
quinda::Status walkFinalRemoval(const std::string& root, std::string_view tree,
                                std::vector<RemovalEntry>* collected) {
  const auto& rules = finalAllowList();
  auto visit = [&](const std::string& p, const sys::FileInfo& info) -> Result<bool> {
    auto rule = rules.find(p);
    // A path without a rule is refused, as is one of the wrong kind or with permissions other than
    // those listed.
    if (rule == rules.end() || info.IsSymlink() || info.IsDir() != rule->second.directory ||
        info.Perm() != rule->second.perm) {
      return Fail(ErrUnverified());
    }
    const bool package = p.ends_with("/package.pkg");
    if (!info.IsDir() && (collected != nullptr || !package)) {
      auto bytes =
          readRemovalFile(maintenance::UnderRoot(root, p), package ? kPackageCap : kManifestCap);
      if (!bytes) {
        // A file that disappeared before it could be opened gets no entry, and the walk goes on.
        if (sys::IsNotExist(bytes.error())) return false;
        return Fail(ErrUnverified());
      }
      if (p == kGate && *bytes != kGateBytes) return Fail(ErrUnverified());
      // Concerns the lock in the maintenance folder, which must be empty; the gate's base name is
      // "usage.lock", so it isn't caught by this.
      if (sys::Base(p) == "lock" && !bytes->empty()) return Fail(ErrUnverified());
    }
    if (collected == nullptr) return true;
    // Files are read again here for their digest, which removeChecked compares once more before
    // the unlink.
    auto entry = snapshotRemovalEntry(root, p, info, !info.IsDir());
    if (!entry) return Fail(ErrUnverified());
    collected->push_back(*entry);
    return true;
  };
  // Missing paths are allowed, since not every listed state file has to exist; a tree that is
  // absent altogether succeeds with no entries.
  return walk(root, std::string(tree), true, visit);
}

}  // namespace

namespace {

// One row of the process listing: pid=,uid=,lstart=,comm=.
struct psRow {
  // From the first two columns, which parsePsRow accepts only as plain digits; command is the rest
  // of the row after the start time.
  int64_t pid = 0;
  int64_t uid = 0;
  std::string command;
};

// nullopt for a row that is not of that shape.
std::optional<psRow> parsePsRow(std::string_view line) {
  std::vector<std::string> f;
  std::string cur;
  for (char c : line) {
    // Splits on runs of blanks, so a day padded with an extra blank, as in "Nov  5", gives the
    // same fields as "Nov 14".
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) f.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied explicitly before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) f.push_back(std::move(cur));
  // Eight at least: process ID, user ID, five for the start time and one for the command.
  if (f.size() < 8) return std::nullopt;
  auto pid = PlainDecimal(f[0]);
  auto uid = PlainDecimal(f[1]);
  std::string start = f[2] + " " + f[3] + " " + f[4] + " " + f[5] + " " + f[6];
  if (!pid || !uid || *pid < 1 || !validStartText(start)) return std::nullopt;
  std::string command = f[7];
  // A command path may contain blanks, so the remaining fields belong to it; a run of blanks comes
  // back as a single one.
  for (std::size_t i = 8; i < f.size(); ++i) command += " " + f[i];
  return psRow{*pid, *uid, std::move(command)};
}

}  // namespace

// Makes sure that nothing of the product runs except the caller and this helper. The caller must
// still be the recorded process run and belong to owner_uid, and the helper must show up as root.
// Doubt about the listing gives ErrNeedsReconciliation, while another product process gives
// ErrInProgress.
quinda::Status RemovalNative::CheckRemovalProcesses(const Context& ctx, int64_t owner_uid,
                                                    const ProcessIdentity& caller) {
  if (Error done = ctx.Err()) return Fail(done);
  if (owner_uid < 0 || owner_uid > maintenance::kMaxOwnerUID || caller.pid <= 0 ||
      caller.started_at.empty()) {
    return Fail(ErrInvalidRequest());
  }
  auto found = Identity(*s_.processes, static_cast<pid_t>(caller.pid));
  // Compares the start time as well as the ID, so a later process that reused the caller's ID is
  // refused.
  if (!found || *found != caller) return Fail(ErrNeedsReconciliation());
  auto self = Identity(*s_.processes, sys::CurrentPid());
  if (!self) return Fail(ErrNeedsReconciliation());

  // The "=" after each column name suppresses the header, so each line is a process row; -ww keeps
  // long commands from being cut.
  auto ps = runRemovalCommand(ctx, s_.ps, {"-ww", "-axo", "pid=,uid=,lstart=,comm="});
  if (!ps || ps->status != 0 || ps->out.empty()) return Fail(ErrNeedsReconciliation());
  std::string_view out = ps->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.remove_suffix(1);
  while (!out.empty() && (out.front() == '\n' || out.front() == ' ')) out.remove_prefix(1);
  bool caller_seen = false, helper_seen = false;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto row = parsePsRow(line);
    // A row that can't be read might be a product process, so it stops the check instead of being
    // skipped.
    if (!row) return Fail(ErrNeedsReconciliation());
    if (row->pid == caller.pid) {
      if (row->uid != owner_uid) return Fail(ErrNeedsReconciliation());
      caller_seen = true;
    } else if (row->pid == self->pid) {
      if (row->uid != 0) return Fail(ErrNeedsReconciliation());
      helper_seen = true;
    } else if (productProcessName(sys::Base(row->command))) {
      // Caller and helper were handled in the branches before, since their own names may well
      // match here. Base drops the folders from the command path.
      return Fail(maintenance::ErrInProgress());
    }
  }
  // A listing without both known processes is incomplete. A caller that is the helper itself fails
  // here too: its row is taken by the caller's branch, and helper_seen stays false.
  if (!caller_seen || !helper_seen) return Fail(ErrNeedsReconciliation());
  return {};
}

namespace {

// What a removal snapshot is made of: the machine manifest and the files it
// lists, each verified against it, and every path the release put in the
// machine's folders.
struct releaseScope {
  // Held by reference, so the settings must outlive the scope. The methods build on each other:
  // addManifest and addReleaseFile fill entries and seen, checkNoStrays needs seen complete, and
  // addFolders then turns the remaining paths of seen into entries.
  const RemovalSettings& s;
  std::vector<RemovalEntry> entries;
  // Paths known to belong to the release, including folders that have no entry until addFolders
  // runs.
  std::set<std::string> seen;

  std::string under(std::string_view logical) const {
    return maintenance::UnderRoot(s.root, logical);
  }

  // A manifest can't contain its own digest, so it is recorded as found on disk rather than
  // compared with a listing.
  quinda::Status addManifest(const sys::FileInfo& manifest_info) {
    auto first = snapshotRemovalEntry(s.root, kMachineManifest, manifest_info, true);
    if (!first) return Fail(first.error());
    entries.push_back(*first);
    seen.insert(std::string(kMachineManifest));
    return {};
  }

  // One file of the release, its content as listed, with the support folders
  // that hold it.
  quinda::Status addReleaseFile(const Context& ctx, const macpackage::ManifestFile& file) {
    // Manifest paths have no leading slash: "usr/x" becomes "/usr/x".
    std::string logical = "/" + file.path;
    if (logical == kMachineCommand || logical == kMachineHelper) {
      // The two programs must pass this check in addition to the size, mode and digest comparison
      // below.
      if (auto st = macpackage::VerifyExecutable(ctx, s.verify, under(logical)); !st) {
        return Fail(st.error());
      }
    }
    sys::FileInfo info;
    // The listed size serves as the read limit, so a longer file fails in the read already and a
    // shorter one in the comparison that follows.
    auto content = readRemovalFile(under(logical), static_cast<std::size_t>(file.size), &info);
    if (!content || static_cast<int64_t>(content->size()) != file.size ||
        info.Perm() != file.mode || sha256::HexDigest(*content) != file.sha256) {
      return Fail(ErrUnverified());
    }
    auto entry = snapshotRemovalEntry(s.root, logical, info, true);
    if (!entry) return Fail(entry.error());
    entries.push_back(*entry);
    seen.insert(logical);
    // Climbs from the file to the share or support folder and records each folder on the way. For
    // a file outside those trees the loop ends at once, so system folders that merely hold a
    // product file never become candidates for deletion.
    for (std::string dir = parentOf(logical); removableSupportDirectory(dir); dir = parentOf(dir)) {
      seen.insert(dir);
      if (dir == kMachineShare || dir == kMachineSupport) break;
    }
    return {};
  }

  // Nothing but what the release put there: a stray file is never removed
  // along with the product, so its presence stops the removal.
  quinda::Status checkNoStrays() const {
    for (std::string_view tree : {kMachineShare, kMachineSupport}) {
      // allow_missing is false: on a complete installation both trees have to exist.
      auto st = walk(s.root, std::string(tree), false,
                     [&](const std::string& p, const sys::FileInfo& info) -> Result<bool> {
                       // The maintenance folder and the gate are machine state, not release files;
                       // walkFinalRemoval checks them against its own list.
                       if (p == kMaintenance) return false;
                       if (p == kGate) return false;
                       if (!seen.contains(p) || info.IsSymlink()) return Fail(ErrUnverified());
                       return true;
                     });
      if (!st) return Fail(ErrUnverified());
    }
    return {};
  }

  quinda::Status addFolders() {
    std::set<std::string> with_entry;
    for (const auto& e : entries) with_entry.insert(e.path);
    for (const auto& p : seen) {
      // What has an entry already is a file, so the rest of seen must be folders; they are
      // recorded without a digest.
      if (with_entry.contains(p)) continue;
      auto info = sys::Lstat(under(p));
      if (!info || !info->IsDir()) return Fail(ErrUnverified());
      auto entry = snapshotRemovalEntry(s.root, p, *info, false);
      if (!entry) return Fail(entry.error());
      entries.push_back(*entry);
    }
    return {};
  }
};

}  // namespace

// Builds the snapshot without changing anything. The process check comes first, then the manifest
// is decoded and matched with the system's receipt, and only then are the listed files verified
// and the trees searched for strays.
Result<RemovalSnapshot> RemovalNative::InspectRemoval(const Context& ctx, int64_t owner_uid,
                                                      const ProcessIdentity& caller) {
  if (owner_uid < 0 || owner_uid > maintenance::kMaxOwnerUID || caller.pid <= 0 ||
      caller.started_at.empty()) {
    return Fail(ErrInvalidRequest());
  }
  if (auto st = CheckRemovalProcesses(ctx, owner_uid, caller); !st) return Fail(st.error());
  sys::FileInfo manifest_info;
  auto bytes = readRemovalFile(real(kMachineManifest), kManifestCap, &manifest_info);
  if (!bytes) return Fail(bytes.error());
  auto decoded = macpackage::DecodeManifest(*bytes, "", "", "");
  if (!decoded) return Fail(ErrUnverified());
  auto receipt = runRemovalCommand(ctx, s_.verify.tools.pkgutil,
                                   {"--pkg-info", std::string(macpackage::kPackageIdentifier)});
  // The receipt must name the manifest's package version, so a manifest left by a different
  // install isn't taken as the list of what to delete.
  if (!receipt || receipt->status != 0 ||
      !validRemovalReceipt(receipt->out, decoded->manifest.package_version)) {
    return Fail(ErrUnverified());
  }
  releaseScope scope{s_};
  if (auto st = scope.addManifest(manifest_info); !st) return Fail(st.error());
  for (const auto& file : decoded->manifest.files) {
    if (auto st = scope.addReleaseFile(ctx, file); !st) return Fail(st.error());
  }
  if (auto st = scope.checkNoStrays(); !st) return Fail(st.error());
  if (auto st = scope.addFolders(); !st) return Fail(st.error());
  // Path order puts a folder before its contents, which suits a record but not a deletion: whoever
  // deletes from the snapshot must take the contents first.
  std::sort(scope.entries.begin(), scope.entries.end(),
            [](const RemovalEntry& a, const RemovalEntry& b) { return a.path < b.path; });
  if (scope.entries.size() > maintenance::kMaxSnapshotEntries) return Fail(ErrUnverified());
  RemovalSnapshot snap;
  snap.installed = {decoded->manifest.version, decoded->digest, true};
  snap.entries = std::move(scope.entries);
  return snap;
}

// Checks a recorded snapshot before it is acted on: first its form, then each entry against the
// disk, then the trees for strays, and last the machine state. With allow_missing, entries already
// deleted are passed over, so a half-finished removal can be verified again and continued.
quinda::Status RemovalNative::VerifyRemovalSnapshot(const Context& ctx, bool allow_missing,
                                                    const RemovalSnapshot& snapshot) {
  if (Error done = ctx.Err()) return Fail(done);
  const auto& inst = snapshot.installed;
  if (!inst.verified || inst.version.empty() || inst.version.size() > 80 ||
      !hexDigest(inst.manifest_digest) || snapshot.entries.empty() ||
      snapshot.entries.size() > maintenance::kMaxSnapshotEntries) {
    return Fail(ErrUnverified());
  }
  std::set<std::string> seen;
  for (const auto& e : snapshot.entries) {
    // Rejects duplicate paths, identity numbers left at zero, folders with a digest, and paths
    // outside the product. The support folder is let through here although it can't be deleted as
    // a single entry.
    if (!seen.insert(e.path).second || e.device == 0 || e.inode == 0 || e.parent_device == 0 ||
        e.parent_inode == 0 || e.size < 0 || (e.directory && !e.sha256.empty()) ||
        (!allowedRemovalEntryPath(e.path) && e.path != kMachineSupport) ||
        (!e.sha256.empty() && !hexDigest(e.sha256))) {
      return Fail(ErrUnverified());
    }
    auto info = sys::Lstat(real(e.path));
    if (!info) {
      if (allow_missing && sys::IsNotExist(info.error())) continue;
      return Fail(ErrUnverified());
    }
    // The digest is recomputed when one was recorded, so changed content is noticed even if size
    // and time agree.
    auto fresh = snapshotRemovalEntry(s_.root, e.path, *info, !e.sha256.empty());
    if (!fresh || !sameEntry(*fresh, e)) return Fail(ErrUnverified());
    // Each entry is removed through its folder, which must be protected all
    // the way down; a folder found open to others only at its own phase
    // would stop the removal half done.
    auto dir = openRemovalDirectory(s_.root, parentOf(e.path));
    if (!dir || !validateRemovalTargetAt(dir->Get(), e)) return Fail(ErrUnverified());
  }
  for (std::string_view tree : {kMachineShare, kMachineSupport}) {
    auto st = walk(s_.root, std::string(tree), allow_missing,
                   [&](const std::string& p, const sys::FileInfo& info) -> Result<bool> {
                     if (p == kMaintenance || p == kGate) return false;
                     // A path on disk that the snapshot doesn't name has appeared since or never
                     // belonged to it; it stops the removal, because its folder couldn't be
                     // deleted anyway.
                     if (!seen.contains(p) || info.IsSymlink()) return Fail(ErrUnverified());
                     return true;
                   });
    if (!st) return Fail(ErrUnverified());
  }
  // The machine state is removed only in the last phase, after the command
  // and the helper are gone; what it would refuse there must stop the
  // removal here, while nothing has been removed and a reinstall can help.
  for (std::string_view tree : {kMaintenance, kGate}) {
    if (!walkFinalRemoval(s_.root, tree, nullptr)) return Fail(ErrUnverified());
  }
  return {};
}

// Deletes one entry per call and leaves the order to the caller; a folder that still has contents
// is refused by the unlink. The path is checked here again, so an entry from elsewhere can't reach
// beyond the product's paths.
quinda::Status RemovalNative::RemoveRemovalEntry(const Context& ctx, const RemovalEntry& entry) {
  if (Error done = ctx.Err()) return Fail(done);
  if (!allowedRemovalEntryPath(entry.path)) return Fail(ErrInvalidRequest());
  return removeChecked(s_.root, entry);
}

quinda::Status RemovalNative::ForgetRemovalReceipt(const Context& ctx) {
  std::string id(macpackage::kPackageIdentifier);
  auto r = runRemovalCommand(ctx, s_.verify.tools.pkgutil, {"--forget", id});
  // Exit code 0 isn't enough: the output must also contain the confirmation and the package ID.
  if (!r || r->status != 0 || r->out.find("Forgot package '") == std::string::npos ||
      r->out.find(id) == std::string::npos) {
    return Fail(ErrUnverified());
  }
  return {};
}

// Here the wanted outcome is a failing command: exit code 1 together with the exact sentence that
// no receipt was found. A pkgutil run that fails with 1 for a different reason prints something
// else and isn't mistaken for absence.
quinda::Status RemovalNative::VerifyRemovalReceiptAbsent(const Context& ctx) {
  std::string id(macpackage::kPackageIdentifier);
  auto r = runRemovalCommand(ctx, s_.verify.tools.pkgutil, {"--pkg-info", id});
  if (!r || r->status != 1) return Fail(ErrUnverified());
  std::string_view out = r->out;
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!out.empty() && space(out.front())) out.remove_prefix(1);
  while (!out.empty() && space(out.back())) out.remove_suffix(1);
  if (out != "No receipt for '" + id + "' found at '/'.") return Fail(ErrUnverified());
  return {};
}

// The support folder isn't asked about, as it still holds the maintenance folder and the gate
// until FinalizeRemoval.
quinda::Status RemovalNative::VerifyRemovalAbsent(const Context& ctx) {
  if (Error done = ctx.Err()) return Fail(done);
  for (std::string_view p : {kMachineCommand, kMachineHelper, kMachineManifest, kMachineShare}) {
    if (!missing(real(p))) return Fail(ErrUnverified());
  }
  return {};
}

// Last phase: deletes the machine state and the support folder. It can be repeated after a
// failure, because the walk and removeChecked both accept paths that are already gone.
quinda::Status RemovalNative::FinalizeRemoval(const Context& ctx) {
  if (Error done = ctx.Err()) return Fail(done);
  // State is what a later run would resume from, so it stays as long as one of these is still
  // installed.
  for (std::string_view p : {kMachineCommand, kMachineHelper, kMachineManifest}) {
    if (!missing(real(p))) return Fail(ErrUnverified());
  }
  const auto& rules = finalAllowList();
  std::vector<RemovalEntry> entries;
  // The whole tree is checked and collected before the first deletion, so a path without a rule is
  // found while everything is still in place.
  if (!walkFinalRemoval(s_.root, kMachineSupport, &entries)) return Fail(ErrUnverified());
  if (entries.size() > maintenance::kMaxSnapshotEntries) return Fail(ErrUnverified());
  // The staged package goes first, with the longest path, and the maintenance folder follows its
  // contents. Its path has 47 characters against 46 for the gate, so the gate goes after it.
  sortLongestFirst(entries);
  for (const auto& e : entries) {
    if (!rules.contains(e.path)) return Fail(ErrInvalidRequest());
    // Stops at the first failure; what was deleted before stays deleted.
    if (auto removed = removeChecked(s_.root, e); !removed) return removed;
  }
  // Looks once more at the disk, so something created again during the deletions isn't reported as
  // a finished removal.
  for (std::string_view p : {kMaintenance, kGate, kMachineSupport}) {
    if (!missing(real(p))) return Fail(ErrUnverified());
  }
  return {};
}

}  // namespace quinda::macnative
