// A temporary root-owned folder for tests of machine-state checks.
//
// It lives beside the test binary when every folder from "/" down to it is
// root-owned and writable by nobody else, as the helper's own checks demand;
// a build tree under /tmp (sticky 1777) or another open folder fails those
// walks, so the root then goes into /var/lib instead. It is 0755
// root-owned, as a machine root must be. The folder and everything in it are
// removed when the object goes, and one whose test process ended without
// removing it is removed when the next root is made.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quinda::testing {

class TestRoot {
 public:
  TestRoot() {
    char exe[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::filesystem::path base = n > 0 ? std::filesystem::path(std::string(exe, n)).parent_path()
                                       : std::filesystem::current_path();
    std::string prefix;
    if (closedChain(base)) {
      base /= "testroots";
      std::filesystem::create_directories(base);
      prefix = "root-";
    } else {
      base = "/var/lib";
      prefix = "quinda-testroot-";
    }
    removeAbandoned(base, prefix);
    std::string tmpl = (base / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~TestRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& Path() const { return path_; }

  // Removes the roots in dir that a test process which has ended left
  // behind (killed at its time limit, or aborted): each name carries the
  // process's number after prefix. A root of a process that still runs, or
  // of a name without a number, is left.
  static void removeAbandoned(const std::filesystem::path& dir, const std::string& prefix) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string rest = name.substr(prefix.size());
      const std::size_t dash = rest.find('-');
      if (dash == 0 || dash > 9 || dash == std::string::npos ||
          rest.find_first_not_of("0123456789") != dash) {
        continue;
      }
      const pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
      if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
      std::error_code gone;
      std::filesystem::remove_all(it->path(), gone);
    }
  }

  // Whether every folder from "/" down to dir is root-owned and open to
  // no one else for writing.
  static bool closedChain(std::filesystem::path dir) {
    for (;;) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        return false;
      }
      if (dir == dir.root_path()) return true;
      dir = dir.parent_path();
    }
  }
  // The real path of a logical path ("/Library/...") under this root.
  std::string Real(std::string_view logical) const {
    if (logical == "/") return path_;
    return path_ + std::string(logical);
  }

  // Creates the folder and its missing parents, each with the given mode.
  void Dir(std::string_view logical, mode_t mode = 0755) const {
    std::string full = path_;
    std::string_view rest = logical;
    while (!rest.empty()) {
      if (rest[0] == '/') {
        rest.remove_prefix(1);
        continue;
      }
      auto slash = rest.find('/');
      full += "/" + std::string(rest.substr(0, slash));
      ::mkdir(full.c_str(), mode);
      ::chmod(full.c_str(), mode);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash);
    }
  }

  // Writes a file (parents 0755) with exact content and mode.
  void File(std::string_view logical, std::string_view content, mode_t mode = 0644) const {
    std::string full = Real(logical);
    auto parent = std::filesystem::path(std::string(logical)).parent_path().string();
    if (!parent.empty() && parent != "/") {
      struct stat st {};
      if (::stat(Real(parent).c_str(), &st) != 0) Dir(parent);
    }
    ::unlink(full.c_str());
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) std::abort();
    std::size_t off = 0;
    while (off < content.size()) {
      ssize_t w = ::write(fd, content.data() + off, content.size() - off);
      if (w <= 0) std::abort();
      off += static_cast<std::size_t>(w);
    }
    ::close(fd);
    ::chmod(full.c_str(), mode);
  }

  void Chmod(std::string_view logical, mode_t mode) const { ::chmod(Real(logical).c_str(), mode); }
  void Chown(std::string_view logical, uid_t uid) const {
    if (::lchown(Real(logical).c_str(), uid, static_cast<gid_t>(-1)) != 0) std::abort();
  }
  void Symlink(std::string_view target, std::string_view logical) const {
    ::unlink(Real(logical).c_str());
    if (::symlink(std::string(target).c_str(), Real(logical).c_str()) != 0) std::abort();
  }
  void Remove(std::string_view logical) const {
    std::error_code ec;
    std::filesystem::remove_all(Real(logical), ec);
  }

 private:
  std::string path_;
};

}  // namespace quinda::testing
