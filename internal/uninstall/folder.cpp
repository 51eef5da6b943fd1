#include "internal/uninstall/folder.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/sys/error.hpp"
#include "internal/uninstall/inventory.hpp"

namespace quinda::uninstall {

Status forEachName(int dirfd, const std::function<Status(const std::string& name)>& each) {
  int own = ::dup(dirfd);
  if (own < 0) return Fail(sys::ErrnoError("dup", "folder", errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int e = errno;
    ::close(own);
    return Fail(sys::ErrnoError("opendir", "folder", e));
  }
  ::rewinddir(dir);
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } close_dir{dir};
  std::vector<std::string> batch;
  for (bool end = false; !end;) {
    batch.clear();
    while (batch.size() < kDirBatch) {
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return Fail(sys::ErrnoError("readdir", "folder", errno));
        end = true;
        break;
      }
      std::string name = e->d_name;
      if (name != "." && name != "..") batch.push_back(std::move(name));
    }
    for (const std::string& name : batch) {
      if (Status s = each(name); !s) return s;
    }
  }
  return {};
}

}  // namespace quinda::uninstall
