/*
 * Builds ProcessInfo records from the text files under a proc root. Both lookups first get the
 * boot time from the root's stat file and the tick rate from sysconf, because a process's start is
 * recorded in ticks since boot. ReadProcess then combines a process's stat file (parent, name,
 * start) with its status file (user IDs). A process that ends meanwhile becomes an ESRCH error,
 * which ListProcesses skips and ProcessByPid returns.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "internal/sys/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/proc.hpp"

namespace quinda::sys {
namespace {

// Tested before each read, so the text can pass it by up to 4095 bytes; a longer file is cut
// without an error.
constexpr size_t kProcFileCap = 64 * 1024;

Result<std::string> ReadSmall(const std::string& path) {
  auto fd = OpenNoFollow(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[4096];
  // Reads until end of file, since files in /proc commonly report a size of 0.
  while (out.size() < kProcFileCap) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The whole text must be the number: "", "12a" and " 12" all fail. ListProcesses relies on this to
// pass over names such as "self".
template <class T>
bool ParseNum(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The boot time in seconds since the epoch, from the "btime" line of stat.
Result<int64_t> BootTime(const std::string& proc_root) {
  std::string path = proc_root + "/stat";
  auto text = ReadSmall(path);
  if (!text) return Fail(text.error());
  std::string_view s = *text;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(at, nl - at);
    if (line.starts_with("btime ")) {
      int64_t v;
      if (ParseNum(line.substr(6), v)) return v;
    }
    at = nl + 1;
  }
  return Fail(Error::Msg("read " + path + ": no boot time"));
}

// Splits whitespace-separated fields.
std::vector<std::string_view> Fields(std::string_view s) {
  // The fields are views into s, so the text behind it must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Error Vanished(pid_t pid) {
  return ErrnoError("process", std::to_string(pid), ESRCH);
}

Result<ProcessInfo> ReadProcess(pid_t pid, const std::string& proc_root, int64_t boot, long ticks) {
  std::string dir = proc_root + "/" + std::to_string(pid);
  auto stat = ReadSmall(dir + "/stat");
  if (!stat) {
    // Opening a file of an ended process gives ENOENT, while reading one already open can give
    // ESRCH; both mean it is gone.
    if (IsNotExist(stat.error()) || ErrnoOf(stat.error()) == ESRCH) return Fail(Vanished(pid));
    return Fail(stat.error());
  }
  // "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so it
  // ends at the last ')'.
  std::string_view s = *stat;
  size_t open = s.find('(');
  // For "11 (odd) (name) S 1" the first '(' and the last ')' enclose "odd) (name".
  size_t close = s.rfind(')');
  auto bad = [&] { return Fail(Error::Msg("read " + dir + "/stat: unexpected format")); };
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return bad();
  }
  ProcessInfo p;
  p.pid = pid;
  p.comm = std::string(s.substr(open + 1, close - open - 1));
  auto f = Fields(s.substr(close + 1));
  // After comm: state(0) ppid(1) ... starttime is field 22 of the line, 19 here.
  uint64_t start_ticks;
  // The size test comes first, so f[19] exists when it is parsed.
  if (f.size() < 20 || !ParseNum(f[1], p.ppid) || !ParseNum(f[19], start_ticks)) return bad();
  // At 100 ticks a second, 525 ticks are 5 whole seconds after boot, and the remaining 25 give 25
  // * 1000000 / 100 = 250000 microseconds. The remainder is below ticks, so start_usec stays under
  // 1000000.
  p.start_sec = boot + static_cast<int64_t>(start_ticks / static_cast<uint64_t>(ticks));
  p.start_usec = static_cast<int32_t>((start_ticks % static_cast<uint64_t>(ticks)) * 1000000 /
                                      static_cast<uint64_t>(ticks));

  // The process may end between the two reads, so this one repeats the test for a vanished
  // process.
  auto status = ReadSmall(dir + "/status");
  if (!status) {
    if (IsNotExist(status.error()) || ErrnoOf(status.error()) == ESRCH) return Fail(Vanished(pid));
    return Fail(status.error());
  }
  std::string_view st = *status;
  size_t at = st.find("\nUid:");
  if (at == std::string_view::npos) return bad();
  // Starts after the newline that "\nUid:" matched; from at itself it would find that same newline
  // and the length below would wrap around.
  size_t nl = st.find('\n', at + 1);
  auto uids = Fields(st.substr(at + 5, (nl == std::string_view::npos ? st.size() : nl) - at - 5));
  if (uids.size() < 2 || !ParseNum(uids[0], p.uid) || !ParseNum(uids[1], p.euid)) return bad();
  return p;
}

long ClockTicks() {
  long t = ::sysconf(_SC_CLK_TCK);
  // The fallback also keeps the result positive, as ReadProcess divides by it.
  return t > 0 ? t : 100;
}

}  // namespace

std::string FormatStartTime(int64_t sec, int32_t usec) {
  return fmt::format("{}.{:06}", sec, usec);
}

Result<std::vector<ProcessInfo>> ListProcesses(const std::string& proc_root) {
  auto boot = BootTime(proc_root);
  if (!boot) return Fail(boot.error());
  long ticks = ClockTicks();
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return Fail(ErrnoError("open", proc_root, errno));
  // The IDs are gathered and the folder closed before any process is read, so the returns further
  // down cannot leak d.
  std::vector<pid_t> pids;
  // readdir returns null both at the end and on failure; a cleared errno tells them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    pid_t pid;
    std::string_view name = e->d_name;
    if (ParseNum(name, pid) && pid > 0) pids.push_back(pid);
  }
  // Saved at once, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("readdir", proc_root, err));

  std::vector<ProcessInfo> out;
  out.reserve(pids.size());
  for (pid_t pid : pids) {
    // ESRCH here means the process ended after the listing; any other error fails the whole list.
    auto p = ReadProcess(pid, proc_root, *boot, ticks);
    if (p) {
      out.push_back(std::move(*p));
    } else if (ErrnoOf(p.error()) != ESRCH) {
      return Fail(p.error());
    }
  }
  return out;
}

Result<ProcessInfo> ProcessByPid(pid_t pid, const std::string& proc_root) {
  if (pid <= 0) return Fail(Vanished(pid));
  auto boot = BootTime(proc_root);
  if (!boot) return Fail(boot.error());
  return ReadProcess(pid, proc_root, *boot, ClockTicks());
}

uid_t CurrentUid() {
  return ::getuid();
}
uid_t CurrentEffectiveUid() {
  return ::geteuid();
}
pid_t CurrentPid() {
  return ::getpid();
}
pid_t ParentPid() {
  return ::getppid();
}

}  // namespace quinda::sys
