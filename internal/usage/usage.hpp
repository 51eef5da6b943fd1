// The per-user usage lease: a lock on ".usage.lock" in the configuration
// folder that keeps running commands apart from the uninstaller's cleanup of
// the user's data.
//
// Commands hold it shared for their whole run; the data cleanup holds it
// exclusively. A shared lease is also refused while the cleanup journal
// "uninstall-progress.json" exists. Nothing that a path could redirect is
// trusted: the folder is reached by a walk that follows no symbolic link, and
// owners, modes and identities are checked before the lease is handed out.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::usage {

inline constexpr std::string_view kLockName = ".usage.lock";
inline constexpr std::string_view kJournalName = "uninstall-progress.json";
inline constexpr std::string_view kJournalSchema = "quinda.uninstall-progress.v1";
inline constexpr size_t kMaxJournalBytes = 1048576;
inline constexpr size_t kMaxRootBytes = 4096;

// "local usage or cleanup bookkeeping is unsafe or unreadable; inspect the
// local cleanup state before continuing"
const Error& ErrUnavailable();
// "local state is in use; finish running commands and close agent connections
// before cleanup"
const Error& ErrInUse();
// "local data cleanup is unfinished; run quinda uninstall --data-only to continue"
const Error& ErrCleanupPending();

// The folder or lock file of quinda's own whose mode is wider than its rule
// and others may write to it, so it is refused rather than narrowed. A node
// of the chain of an ErrUnavailable (Error::Is finds that).
class UnsafeModeNode final : public WrappedNode {
 public:
  UnsafeModeNode(std::string path, mode_t found, mode_t wanted)
      : WrappedNode(ErrUnavailable()), path_(std::move(path)), found_(found), wanted_(wanted) {}
  std::string Text() const override;
  const std::string& Path() const { return path_; }
  mode_t Found() const { return found_; }
  mode_t Wanted() const { return wanted_; }

 private:
  std::string path_;
  mode_t found_, wanted_;
};

// The folder or lock file the lease had to make and could not, with the
// system's errno: a full disk, a file system out of inodes, one mounted
// read-only. A node of the chain of an ErrUnavailable.
class CreateFailedNode final : public WrappedNode {
 public:
  CreateFailedNode(std::string path, int err)
      : WrappedNode(ErrUnavailable()), path_(std::move(path)), err_(err) {}
  std::string Text() const override;
  const std::string& Path() const { return path_; }
  int Errno() const { return err_; }

 private:
  std::string path_;
  int err_;
};

// What is wrong with a path on the way to the lease's folder, its lock file
// or its cleanup journal, so that the refusal can name it and what mends it.
struct PathFinding {
  enum class Problem {
    missing,       // the path does not exist
    danglingLink,  // a symbolic link to target, which does not exist
    link,          // a symbolic link where none is followed
    otherOwner,    // owned by the user id owner
    notFolder,     // a folder belongs there
    notFile,       // a regular file belongs there
    unreadable,    // this user cannot look into it
    notCreatable,  // the folder cannot be made in it
    hardLinks,     // count names for one file
    notEmpty,      // the lock file holds count bytes
    notRecord,     // the journal is not a record this program wrote
  };
  std::string path;
  Problem problem = Problem::missing;
  // danglingLink: what the link names; missing: the folder the configuration
  // folder goes in, path or one below it, which needs every folder between.
  std::string target;
  uid_t owner = 0;                         // otherOwner
  int64_t count = 0;                       // hardLinks, notEmpty
  bool lockFile = false, journal = false;  // which object path is
  bool folder = false;                     // path is the configuration folder itself
  // The user's symbolic link on the way (the folder or its base) that leads
  // to path or below it, and the folder it resolves to; empty when none does.
  std::string link, linkTarget;
};

// An ErrUnavailable (Error::Is finds it) whose cause was found.
class UnsafePathNode final : public WrappedNode {
 public:
  explicit UnsafePathNode(PathFinding finding)
      : WrappedNode(ErrUnavailable()), finding_(std::move(finding)) {}
  std::string Text() const override;
  const PathFinding& Finding() const { return finding_; }

 private:
  PathFinding finding_;
};

// Looks, without changing anything, for what the lease would refuse on its
// way to the folder root as the user uid (the base resolved as Acquire
// resolves it), in the folder, its lock file and its journal; none when
// nothing there is at fault.
std::optional<PathFinding> Diagnose(const std::string& root, uid_t uid);

// Something that taking the lease created, with its identity right after the
// lease was granted, so the cleanup can tell it is still the same object.
struct CreatedPath {
  std::string Path;
  sys::FileInfo Identity;
};

class Lease {
 public:
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Checks that the held folder and lock file are still the objects their
  // paths name and, for a shared lease, that no cleanup is pending.
  Status Validate();
  // What the Acquire that made this lease created, folder before lock file,
  // named by their paths below the resolved base.
  std::vector<CreatedPath> CreatedPaths() const;
  // Releases the lock and the folder handle; a second call gives none.
  Status Close();

 private:
  friend class Acquirer;
  Lease(std::string root_path, std::string walk_path, sys::UniqueFd root, bool exclusive,
        uid_t uid);
  Status validateLocked();

  mutable std::mutex mu_;
  std::string root_path_;
  // root_path_ with its base folder resolved once: what every walk follows.
  std::string walk_path_;
  sys::UniqueFd root_;
  sys::UniqueFd lock_;
  bool exclusive_ = false;
  uid_t uid_ = 0;
  std::vector<CreatedPath> created_;
};

// Takes the lease on the folder root (the configuration folder; created with
// mode 0700 when missing, its parent must exist), shared or exclusive, without
// waiting. The parent (the configuration base, which a user may well reach
// through a link) is resolved once; from the resolved folder on, every walk
// follows no link. A folder or lock file of the user's own whose mode is wider
// than its rule but writable by nobody else is narrowed to it; one that others
// may write to is refused with an UnsafeModeNode. Errors: ErrUnavailable, ErrInUse,
// ErrCleanupPending, or the context's own cancellation or deadline.
Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, const std::string& root, bool exclusive);

// The root with its parent folder resolved (every link in it followed, as
// realpath does), or ErrUnavailable. A root that is itself a symbolic link of
// the user's (a folder kept elsewhere and linked in, as GNU Stow lays out
// dotfiles) is resolved too; what it leads to is checked as the folder.
Result<std::string> resolveRoot(const std::string& root);
Result<std::string> resolveRoot(const std::string& root, uid_t uid);

// Static checks of a root path: absolute, lexically clean, not "/", at most
// 4096 bytes, no control character.
bool validRootPath(std::string_view root);

// Whether bytes are a cleanup journal this program wrote: one JSON object with
// schema_version "quinda.uninstall-progress.v1" and a lower-case phase.
bool validProgress(std::string_view bytes);

namespace detail {
// Acquire as though the current user were uid (files and folders must belong
// to it; folders on the way may also belong to root).
Result<std::unique_ptr<Lease>> AcquireAs(const Context& ctx, const std::string& root,
                                         bool exclusive, uid_t uid);
}  // namespace detail

}  // namespace quinda::usage
