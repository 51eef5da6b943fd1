#include "internal/filex/no_clobber.hpp"

#include "internal/sys/dirs.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/replace.hpp"
#include "internal/sys/staged_file_guard.hpp"
#include "internal/sys/stale_staged.hpp"

namespace quinda::filex {

Status WriteNoClobber(const Context& ctx, const std::string& target, std::string_view bytes) {
  return WriteNoClobber(ctx, target, bytes, sys::RealFileOps());
}

Status WriteNoClobber(const Context& ctx, const std::string& target, std::string_view bytes,
                      sys::FileOps& ops) {
  std::string dir = sys::Dir(target);
  if (auto st = sys::MkdirAll(dir, 0755); !st) return st;
  constexpr std::string_view kStagedPrefix = ".quinda-output-";
  // What a killed earlier writer staged goes first; the hold keeps this
  // writer's own file from any other writer's sweep until it is gone.
  auto staging = sys::EnterStagingFolder(ctx, dir, kStagedPrefix);
  if (!staging) return Fail(staging.error());
  auto tmp = sys::CreateTemp(dir, kStagedPrefix, 0600, ops);
  if (!tmp) return Fail(tmp.error());
  // Whatever happens from here on, the temporary name goes; only a link made
  // under the target name keeps the data.
  sys::StagedFileGuard remove(tmp->path, ops);

  if (auto st = ops.WriteAll(tmp->fd.Get(), bytes, tmp->path); !st) {
    tmp->fd.Reset();
    return Fail(Error::Wrap("write temporary output", st.error()));
  }
  if (auto st = ops.Sync(tmp->fd.Get(), tmp->path); !st) {
    tmp->fd.Reset();
    return st;
  }
  if (auto st = ops.Close(tmp->fd, tmp->path); !st) return st;
  // link(2) retries EINTR itself, inside the operation.
  return ops.Link(tmp->path, target);
}

bool IsAlreadyExists(const Error& e) {
  return sys::IsExist(e);
}

}  // namespace quinda::filex
