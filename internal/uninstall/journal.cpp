/*
 * Reads, checks and replaces the cleanup journal, a file in the configuration folder that records
 * the paths, stores and phase of a cleanup. Loading and saving apply the same validation, so a
 * journal that could not be loaded again is not written. A save goes to a temporary file in the
 * same folder, is synced, and takes the journal's name only if the folder and the old journal are
 * still as they were found. Temporaries left by a save that broke off are recognised by their name
 * and swept separately.
 */
#include "internal/uninstall/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "internal/base/hex.hpp"
#include "internal/base/secure.hpp"
#include "internal/json/write.hpp"
#include "internal/oauthprotocol/strict.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/stale_staged.hpp"
#include "internal/sys/sync.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/folder.hpp"

namespace quinda::uninstall {

// An absolute path other than "/", within the length cap, that cleanPath would leave as it is. The
// prefix comparisons in insideRoot depend on this form.
bool safeCleanupPath(std::string_view path) {
  return !path.empty() && path[0] == '/' && path != "/" && path.size() <= kMaxCleanupPath &&
         cleanPath(path) == path;
}

// The slash after the prefix is what counts: /u/quinda2 starts with /u/quinda, but the next
// character is 2, so it lies outside. A root is inside itself.
bool insideRoot(std::string_view path, std::string_view root) {
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Neither root may contain the other, or one path could belong to both.
bool validRootPair(std::string_view config_root, std::string_view cache_root) {
  if (!safeCleanupPath(config_root) || !safeCleanupPath(cache_root)) return false;
  if (config_root == cache_root) return false;
  return !insideRoot(cache_root, config_root) && !insideRoot(config_root, cache_root);
}

Status validateJournal(const cleanupJournal& j) {
  auto bad = [] { return Fail(errCleanupUnverified()); };
  if (j.schema_version != kJournalSchema) return bad();
  if (j.owner_uid != static_cast<int64_t>(currentUser())) return bad();
  if (!validRootPair(j.config_root, j.cache_root)) return bad();
  if (j.phase != "credentials" && j.phase != "user_files" && j.phase != "finalizing") return bad();
  // stores and store_identities are matched by index, so unequal lengths are refused before the
  // loop below reads both at i.
  if (j.custom.size() > kMaxCustom || j.entries.size() > kMaxEntries ||
      j.store_identities.size() != j.stores.size()) {
    return bad();
  }
  std::set<std::string> custom;
  for (const std::string& c : j.custom) {
    if (!safeCleanupPath(c)) return bad();
    custom.insert(c);
  }
  const std::string own = j.config_root + "/" + std::string(kJournalName);
  std::set<std::string> seen;
  for (const frozenEntry& e : j.entries) {
    if (!safeCleanupPath(e.path) || !seen.insert(e.path).second) return bad();
    bool is_custom = custom.contains(e.path);
    // Outside the two roots, only a path listed in custom may be an entry.
    if (!insideRoot(e.path, j.config_root) && !insideRoot(e.path, j.cache_root) && !is_custom) {
      return bad();
    }
    // Each save puts a new file in the journal's place, so a frozen identity of the journal itself
    // could not hold.
    if (e.path == own || e.inode == 0 || e.size < 0) return bad();
    // A custom path must be a file with a digest of 64 characters; entries within the roots may
    // come without one.
    if (is_custom && (e.directory || e.sha256.size() != 64)) return bad();
  }
  for (size_t i = 0; i < j.stores.size(); ++i) {
    const std::string& p = j.stores[i].path;
    // Entries lie in a root or in custom, so keeping stores out of all three means no store can
    // also be an entry.
    if (!safeCleanupPath(p) || insideRoot(p, j.config_root) || insideRoot(p, j.cache_root) ||
        custom.contains(p)) {
      return bad();
    }
    if (j.store_identities[i].path != p || j.store_identities[i].directory) return bad();
  }
  // The other direction of the check above: each custom path needs its frozen entry.
  for (const std::string& c : custom) {
    if (!seen.contains(c)) return bad();
  }
  return {};
}

Result<std::string> journalBytes(const cleanupJournal& j) {
  if (!validateJournal(j)) return Fail(errCleanupUnverified());
  json::WriteOptions w;
  w.escape_html = true;
  std::string bytes = json::EncodeText(j, w);
  // The loader reads with the same cap, so a journal too large to be read back is refused here.
  if (bytes.size() > kMaxJournalBytes) return Fail(errCleanupUnverified());
  return bytes;
}

// Journals are the same when their encoded text is, so the order of items in their lists counts.
bool sameJournal(const cleanupJournal& a, const cleanupJournal& b) {
  json::WriteOptions w;
  w.escape_html = true;
  return json::EncodeText(a, w) == json::EncodeText(b, w);
}

Result<cleanupJournal> loadCleanupJournal(const std::string& config_root) {
  auto [bytes, rec] = readFile(config_root + "/" + std::string(kJournalName),
                               static_cast<int64_t>(kMaxJournalBytes));
  // Only a missing file gives a not-found error. Callers use it to tell no journal from one that
  // exists but failed a check.
  if (rec.State == "absent") {
    return Fail(sys::ErrnoError("open", config_root + "/" + std::string(kJournalName), ENOENT));
  }
  if (rec.State != "present") return Fail(errCleanupUnverified());
  if (!rec.identity || (rec.identity->mode & 07777) != 0600 || !rec.identity->IsRegular()) {
    return Fail(errCleanupUnverified());
  }
  // The strict rules of the small-record reader, at the journal's own cap.
  json::ParseOptions p;
  p.max_bytes = kMaxJournalBytes;
  auto value = json::Parse(bytes, p);
  cleanupJournal j;
  if (!value || !json::Decode(*value, j)) return Fail(errCleanupUnverified());
  if (!validateJournal(j)) return Fail(errCleanupUnverified());
  return j;
}

frozenEntry cleanupEntry(const std::string& path, const sys::FileInfo& id) {
  frozenEntry e;
  e.path = path;
  e.directory = id.IsDir();
  // Widened through a signed 32-bit value, so a device number with its top bit set fills the upper
  // half: 0x80000001 becomes 0xFFFFFFFF80000001. parent_device has to be widened in the same way.
  e.device = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(id.dev)));
  e.inode = static_cast<uint64_t>(id.ino);
  // Permission bits keep their place, while the folder flag and the special bits move to high
  // positions: a 0700 folder gives 0x800001C0, a 01777 one 0x801001FF.
  uint32_t mode = id.mode & 0777;
  if (id.IsDir()) mode |= 0x80000000u;
  if (id.mode & S_ISUID) mode |= 0x00800000u;
  if (id.mode & S_ISGID) mode |= 0x00400000u;
  if (id.mode & S_ISVTX) mode |= 0x00100000u;
  e.mode = mode;
  e.size = id.size;
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
  e.modified = id.mtime_sec * 1000000000 + id.mtime_nsec;
  return e;
}

// Opens the parent one component at a time from "/", each relative to the folder before it, and
// requires each folder below "/" to belong to the user or to root. For /a/b/c it opens "/", a and
// b, and returns b.
Result<sys::UniqueFd> cleanupParent(const std::string& path) {
  auto cur = sys::OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
  if (!cur) return Fail(cur.error());
  std::string parent = sys::Dir(cleanPath(path));
  // Starts behind the leading slash. For a path directly below "/" the parent is "/" itself, no
  // component is found, and the first descriptor is returned.
  for (size_t i = 1; i <= parent.size();) {
    size_t j = parent.find('/', i);
    if (j == std::string::npos) j = parent.size();
    if (j > i) {
      auto next = sys::OpenAt(cur->Get(), parent.substr(i, j - i), O_RDONLY | O_DIRECTORY);
      cur->Reset();
      if (!next) return Fail(next.error());
      auto info = sys::Fstat(next->Get());
      if (!info || (info->uid != currentUser() && info->uid != 0)) {
        return Fail(errCleanupUnverified());
      }
      *cur = std::move(*next);
    }
    i = j + 1;
  }
  return std::move(*cur);
}

Result<frozenEntry> snapshotCleanupPath(const std::string& path, bool hash) {
  auto opened = checkedOpen(path);
  if (!opened) return Fail(opened.error());
  frozenEntry e = cleanupEntry(path, opened->identity);
  auto parent = cleanupParent(path);
  if (!parent) return Fail(parent.error());
  auto pinfo = sys::Fstat(parent->Get());
  if (!pinfo) return Fail(pinfo.error());
  e.parent_device = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(pinfo->dev)));
  e.parent_inode = static_cast<uint64_t>(pinfo->ino);
  if (hash && !e.directory) {
    std::string base = sys::Base(path);
    // Chosen by the last component alone, so a custom file named config.json also gets the larger
    // limit.
    int64_t limit = base == "config.json" || base == kJournalName ? 1048576 : 65536;
    auto [bytes, rec] = readFile(path, limit);
    // readFile goes by the path and not by the descriptor opened above, so the identities must
    // agree or the digest could belong to another file.
    if (rec.State != "present" || !sameSnapshot(opened->identity, rec.identity)) {
      return Fail(errCleanupUnverified());
    }
    e.sha256 = rec.SHA256;
  }
  // Checked last, so a change while the parent was opened or the content hashed is refused.
  if (!verifySnapshot(path, opened->fd.Get(), opened->identity)) {
    return Fail(errCleanupUnverified());
  }
  return e;
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".cleanup-";

// 12 random bytes give 24 hex digits, the count journalTemporaryName asks for; change both
// together. An empty name means that no random bytes could be had.
std::string hexName() {
  unsigned char raw[12];
  if (!secure::RandomBytes(raw, sizeof raw)) return "";
  return std::string(kTemporaryPrefix) + hex::Encode(raw, sizeof raw);
}

}  // namespace

// Exactly 33 characters: the 9 of the prefix and 24 lowercase hex digits. The sweep uses this test
// to pick files, so a looser one would widen what it may remove.
bool journalTemporaryName(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + 24 || !name.starts_with(kTemporaryPrefix)) {
    return false;
  }
  for (char c : name.substr(kTemporaryPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status removeStaleJournalTemporaries(const std::string& config_root) {
  auto folder = checkedOpen(config_root);
  if (!folder) {
    // Without a configuration folder there is nothing to sweep, which counts as success.
    if (sys::IsNotExist(folder.error())) return {};
    return Fail(errCleanupUnverified());
  }
  if (!folder->identity.IsDir()) return Fail(errCleanupUnverified());
  sys::StaleStagedFiles which;
  which.ours = journalTemporaryName;
  which.owner = currentUser();
  auto swept = sys::RemoveStaleStagedAt(folder->fd.Get(), config_root, which);
  // A sweep that ran but reports foreign files is refused like one that failed.
  if (!swept || !swept->foreign.empty()) return Fail(errCleanupUnverified());
  return {};
}

namespace {

// The journal file the save puts its own in place of, as found: none before
// the first save. What it records must be the journal replaced (or, but for
// the phase, the one saved).
Result<std::optional<frozenEntry>> journalFoundBefore(const cleanupJournal& j,
                                                      const std::string& path,
                                                      const cleanupJournal* replacing) {
  auto loaded = loadCleanupJournal(j.config_root);
  if (!loaded) {
    // A missing journal is normal for a first save, but an error when the caller means to replace
    // one.
    if (!sys::IsNotExist(loaded.error()) || replacing) return Fail(errCleanupUnverified());
    return std::optional<frozenEntry>();
  }
  if (!replacing) loaded->phase = j.phase;
  if (!sameJournal(*loaded, replacing ? *replacing : j)) return Fail(errCleanupUnverified());
  auto snap = snapshotCleanupPath(path, false);
  if (!snap) return Fail(snap.error());
  return std::optional<frozenEntry>(*snap);
}

Result<sys::UniqueFd> createJournalTemporary(int dirfd, const std::string& temp) {
  int fd;
  do {
    // O_EXCL makes an existing name, even a link, an error. The rename keeps the mode, and 0600 is
    // what the loader demands of the journal.
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(sys::ErrnoError("create", temp, errno));
  return sys::UniqueFd(fd);
}

// The bytes written, synced and the file closed.
Status writeJournalTemporary(sys::UniqueFd& file, const std::string& temp,
                             const std::string& bytes, const journalOps& ops) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(file.Get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is turned into EIO, so the loop cannot run forever; a partial
    // write just moves off forward.
    if (n <= 0) return Fail(sys::ErrnoError("write", temp, n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  if (ops.write_sync) {
    if (Status s = ops.write_sync(file.Get()); !s) return s;
  }
  // Synced before the rename, so the journal's name is not given to content that may not have
  // reached the disk.
  if (Status s = sys::SyncFd(file.Get(), temp); !s) return s;
  return file.Close(temp);
}

// The journal file is still as it was found before the save began.
bool journalStillAsFound(const std::string& path, const std::optional<frozenEntry>& before) {
  auto now = snapshotCleanupPath(path, false);
  // With no journal at the start, only a not-found error means unchanged; another error could hide
  // a file that has appeared since.
  if (!before) return !now && sys::IsNotExist(now.error());
  return now && *now == *before;
}

}  // namespace

Status saveCleanupJournal(const cleanupJournal& j, const journalOps& ops,
                          const cleanupJournal* replacing) {
  auto bytes = journalBytes(j);
  if (!bytes) return Fail(bytes.error());
  // A replacement may advance a journal but not hand it to another user or other roots.
  if (replacing &&
      (replacing->owner_uid != j.owner_uid || replacing->config_root != j.config_root ||
       replacing->cache_root != j.cache_root)) {
    return Fail(errCleanupUnverified());
  }
  auto folder = checkedOpen(j.config_root);
  if (!folder || !folder->identity.IsDir() || (folder->identity.mode & 07777) != 0700) {
    return Fail(errCleanupUnverified());
  }
  const int dirfd = folder->fd.Get();
  const std::string path = j.config_root + "/" + std::string(kJournalName);
  auto before = journalFoundBefore(j, path, replacing);
  if (!before) return Fail(before.error());
  std::string temp = hexName();
  if (temp.empty()) return Fail("random source unavailable");
  auto created = createJournalTemporary(dirfd, temp);
  if (!created) return Fail(created.error());
  sys::UniqueFd file = std::move(*created);
  bool renamed = false;
  // Removes the temporary on each early return. It refers to renamed rather than copying it, so
  // setting the flag after the rename turns the removal off.
  struct unlinker {
    int dirfd;
    const std::string& name;
    const bool& renamed;
    ~unlinker() {
      if (!renamed) (void)::unlinkat(dirfd, name.c_str(), 0);
    }
  } cleanup{dirfd, temp, renamed};
  if (Status s = writeJournalTemporary(file, temp, *bytes, ops); !s) return s;
  // The temporary was written through dirfd. If the path now names another folder, the rename
  // would put the journal where a later load by path does not find it.
  auto again = openNoFollow(j.config_root);
  if (!again) return Fail(errCleanupUnverified());
  auto again_info = sys::Fstat(again->Get());
  if (!again_info || !again_info->SameFile(folder->identity)) return Fail(errCleanupUnverified());
  if (!journalStillAsFound(path, *before)) return Fail(errCleanupUnverified());
  if (ops.rename) {
    if (Status s = ops.rename(dirfd); !s) return s;
  }
  // Both names are in one folder, so the rename replaces the journal in a single step and a reader
  // sees either the old one or the new one whole.
  if (::renameat(dirfd, temp.c_str(), dirfd, std::string(kJournalName).c_str()) != 0) {
    return Fail(sys::ErrnoError2("rename", temp, kJournalName, errno));
  }
  renamed = true;
  // From here a failure is reported although the new journal is already in place; the temporary's
  // name no longer exists.
  if (ops.sync_dir) {
    if (Status s = ops.sync_dir(dirfd); !s) return s;
  }
  // The rename is sure to last through a crash only once the folder itself is synced.
  return sys::SyncFd(dirfd, j.config_root);
}

}  // namespace quinda::uninstall
