
/*
 * Replaces a file by staging the new content beside it and renaming it into place. ReplaceFile
 * calls StageFile, which gets its temporary file from CreateTemp, and file operations go through
 * one FileOps, which callers can exchange. The order carries the guarantee: content is synced and
 * checked before the rename, and the folder is synced after it.
 */
#include <cerrno>
#include <cstdint>

#include "internal/base/secure.hpp"
#include "internal/sys/durability.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/replace.hpp"

namespace quinda::sys {

std::string RandomDecimal() {
  uint64_t v = 0;
  // Cannot fail for 8 bytes once the pool is ready; uniqueness is kept by O_EXCL.
  (void)secure::RandomBytes(&v, sizeof v);
  return std::to_string(v);
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode,
                            FileOps& ops) {
  constexpr int kAttempts = 100;
  Error last;
  for (int i = 0; i < kAttempts; ++i) {
    std::string path = Join(dir, std::string(prefix) + RandomDecimal());
    auto fd = ops.CreateExclusive(path, mode);
    if (fd) return TempFile{std::move(*fd), std::move(path)};
    // Only a name clash is worth another draw. Other failures, a missing folder for one, would
    // most likely repeat under each new name.
    if (!IsExist(fd.error())) return Fail(fd.error());
    last = fd.error();
  }
  return Fail(last);
}

const Error& ReadBackDiffers() {
  static const Error e = Error::Msg("file read back differs from the bytes written");
  return e;
}

Result<std::string> StageFile(const std::string& target, std::string_view bytes,
                              const ReplaceOptions& opts) {
  FileOps& ops = opts.ops ? *opts.ops : RealFileOps();
  auto tmp = CreateTemp(Dir(target), opts.temp_prefix, opts.mode, ops);
  if (!tmp) return Fail(tmp.error());
  // Shared exit for each failure after creation. The result of the unlink is dropped so that the
  // caller gets the first error.
  auto discard = [&](Error e) -> Result<std::string> {
    tmp->fd.Reset();
    (void)ops.Unlink(tmp->path);
    return Fail(std::move(e));
  };
  // The creation mask may have removed bits: 0644 under a mask of 077 is created as 0600.
  if (auto st = ops.Chmod(tmp->fd.Get(), opts.mode, tmp->path); !st) return discard(st.error());
  if (auto st = ops.WriteAll(tmp->fd.Get(), bytes, tmp->path); !st) return discard(st.error());
  // Syncing before the rename keeps a crash from leaving the target's name on content that never
  // reached the disk.
  if (auto st = ops.Sync(tmp->fd.Get(), tmp->path); !st) return discard(st.error());
  if (auto st = ops.Close(tmp->fd, tmp->path); !st) return discard(st.error());
  if (opts.read_back) {
    auto back = ops.ReadBack(tmp->path, bytes.size());
    if (!back) return discard(back.error());
    if (*back != bytes) return discard(ReadBackDiffers());
    if (opts.verify) {
      if (auto st = opts.verify(*back); !st) return discard(st.error());
    }
  } else if (opts.verify) {
    if (auto st = opts.verify(bytes); !st) return discard(st.error());
  }
  // The path is handed over without an unlink, so from here the caller must rename or remove the
  // file.
  return std::move(tmp->path);
}

Status ReplaceFile(const std::string& target, std::string_view bytes, const ReplaceOptions& opts) {
  FileOps& ops = opts.ops ? *opts.ops : RealFileOps();
  auto staged = StageFile(target, bytes, opts);
  if (!staged) return Fail(staged.error());
  // The staged file lies in the target's own folder, so the rename normally stays within one file
  // system, where it replaces the name in one step.
  if (auto st = ops.Rename(*staged, target); !st) {
    // The rename may have happened although it was reported as failed; the
    // name is removed either way and a missing name is no failure.
    (void)ops.Unlink(*staged);
    return st;
  }
  // The rename is a change to the folder, so the folder needs its own sync. The old content is
  // already gone from the name, so a failure here cannot be undone and is only marked.
  if (Status synced = ops.SyncDir(Dir(target)); !synced) {
    return Fail(DurabilityUnknown(synced.error()));
  }
  return {};
}

}  // namespace quinda::sys
