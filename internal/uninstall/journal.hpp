// The cleanup journal "uninstall-progress.json": the exact frozen scope of one
// user-data cleanup (roots, selected connection files, the identity of every
// file and folder, the keychain stores, the preview) and its phase. It is
// written before the first removal, rewritten at each phase change (and only
// the phase may change) and removed last, so that an interrupted cleanup
// resumes with the same scope.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/sys/fd.hpp"
#include "internal/uninstall/checked_access.hpp"
#include "internal/uninstall/inventory.hpp"
#include "internal/uninstall/keychain.hpp"

namespace quinda::uninstall {

inline constexpr std::string_view kJournalSchema = "quinda.uninstall-progress.v1";
inline constexpr std::string_view kJournalName = "uninstall-progress.json";
inline constexpr size_t kMaxJournalBytes = 1048576;
inline constexpr size_t kMaxEntries = 8325;
inline constexpr size_t kMaxCustom = 128;
inline constexpr size_t kMaxCleanupPath = 4096;

// One path's frozen identity.
struct frozenEntry {
  std::string path;
  bool directory = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t modified = 0;  // nanoseconds since the epoch
  uint64_t parent_device = 0;
  uint64_t parent_inode = 0;
  std::string sha256;

  friend bool operator==(const frozenEntry&, const frozenEntry&) = default;
  static constexpr auto json_fields() {
    return json::Fields(
        json::Field("path", &frozenEntry::path), json::Field("directory", &frozenEntry::directory),
        json::Field("device", &frozenEntry::device), json::Field("inode", &frozenEntry::inode),
        json::Field("mode", &frozenEntry::mode), json::Field("size", &frozenEntry::size),
        json::Field("modified", &frozenEntry::modified),
        json::Field("parent_device", &frozenEntry::parent_device),
        json::Field("parent_inode", &frozenEntry::parent_inode),
        json::Field("sha256", &frozenEntry::sha256, json::kOmitEmpty));
  }
};

struct cleanupJournal {
  std::string schema_version{kJournalSchema};
  std::string phase = "credentials";
  int64_t owner_uid = 0;
  std::string config_root;
  std::string cache_root;
  std::vector<std::string> custom;
  std::vector<frozenEntry> entries;
  std::vector<CredentialStore> stores;
  std::vector<frozenEntry> store_identities;
  Inventory preview;

  static constexpr auto json_fields() {
    return json::Fields(json::Field("schema_version", &cleanupJournal::schema_version),
                        json::Field("phase", &cleanupJournal::phase),
                        json::Field("owner_uid", &cleanupJournal::owner_uid),
                        json::Field("config_root", &cleanupJournal::config_root),
                        json::Field("cache_root", &cleanupJournal::cache_root),
                        json::Field("custom", &cleanupJournal::custom),
                        json::Field("entries", &cleanupJournal::entries),
                        json::Field("stores", &cleanupJournal::stores),
                        json::Field("store_identities", &cleanupJournal::store_identities),
                        json::Field("preview", &cleanupJournal::preview));
  }
};

// Non-empty, absolute, clean, not "/", at most kMaxCleanupPath bytes.
bool safeCleanupPath(std::string_view path);
// Both safe, different, and neither inside the other.
bool validRootPair(std::string_view config_root, std::string_view cache_root);
// The path is the root or lies below it.
bool insideRoot(std::string_view path, std::string_view root);

Status validateJournal(const cleanupJournal& j);
Result<std::string> journalBytes(const cleanupJournal& j);
// The journal of the configuration root; a missing one gives an error that
// tests sys::IsNotExist, anything else wrong errCleanupUnverified.
Result<cleanupJournal> loadCleanupJournal(const std::string& config_root);
bool sameJournal(const cleanupJournal& a, const cleanupJournal& b);

// The steps of a journal save that touch the disk, replaceable so tests can
// make any one of them fail.
struct journalOps {
  std::function<Status(int fd)> write_sync;   // after the bytes were written
  std::function<Status(int dirfd)> rename;    // before the temporary file is renamed
  std::function<Status(int dirfd)> sync_dir;  // before the folder is flushed
};
// With replacing, the journal on disk must be exactly that one (the journal
// a resumed cleanup loaded) and is replaced by j whatever else j changes;
// the two must be of the same user and roots. Without, a journal on disk
// may differ from j in its phase only.
Status saveCleanupJournal(const cleanupJournal& j, const journalOps& ops = {},
                          const cleanupJournal* replacing = nullptr);

// A temporary name of the journal save: ".cleanup-" and 24 lower-case hex
// digits.
bool journalTemporaryName(std::string_view name);
// Removes the temporaries a save left in the configuration root when its
// process ended mid-way. Only the cleanup that holds the user's exclusive
// lease saves the journal, so under that lease every one of them is stale.
// A temporary that is not a plain file of the user stays, and fails this.
Status removeStaleJournalTemporaries(const std::string& config_root);

frozenEntry cleanupEntry(const std::string& path, const sys::FileInfo& identity);
Result<sys::UniqueFd> cleanupParent(const std::string& path);
Result<frozenEntry> snapshotCleanupPath(const std::string& path, bool hash);

}  // namespace quinda::uninstall
