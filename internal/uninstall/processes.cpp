/*
 * Gets one process listing, from ps or from the process table, and decides from its text whether
 * another of the program's processes runs under the current user. CheckCurrentUserProcesses passes
 * the lister and its own executable path to checkCurrentUserProcessesWith, which sets a time limit
 * and hands the text to checkProcessList. Both sources write the same line form, so a single
 * parser serves them. Doubt counts against going on: a failed listing, an unreadable line or a
 * listing without this process gives errProcessesUnknown.
 */
#include "internal/uninstall/processes.hpp"

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "internal/base/ascii.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/proc.hpp"
#include "internal/sys/process.hpp"
#include "internal/uninstall/checked_access.hpp"
#include "internal/uninstall/errors.hpp"

namespace quinda::uninstall {
namespace {

constexpr std::string_view kPS = "/bin/ps";

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ascii::IsSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !ascii::IsSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool decimal(std::string_view s, long long& out) {
  if (s.empty()) return false;
  for (char c : s) {
    // Refuses signs, which from_chars would accept as a leading minus; from_chars then catches
    // values too large for long long.
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool startTime(const std::string& text) {
  struct tm tm = {};
  const char* end = ::strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
  // The whole text must be used up, so trailing characters make it invalid.
  return end != nullptr && *end == '\0';
}

bool blockingName(std::string_view base) {
  if (base == "quinda" || base == "quinda-maintenance") return true;
  if (base.starts_with("quinda_")) return true;
  // This exception must stand before the prefix test, which would match it: "quinda-oauth" does
  // not block, but "quinda-oauth2" does.
  if (base == "quinda-oauth") return false;
  return base.starts_with("quinda-");
}

std::string ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminator, so the length it returned sets the end of the string.
  return std::string(buf, static_cast<size_t>(n));
}

// The /proc form of the listing, for systems without /bin/ps.
std::string procListing(const std::vector<sys::ProcessInfo>& table) {
  std::string out;
  for (const sys::ProcessInfo& p : table) {
    time_t when = static_cast<time_t>(p.start_sec);
    struct tm tm;
    char start[64];
    if (::localtime_r(&when, &tm) == nullptr ||
        ::strftime(start, sizeof start, "%a %b %e %H:%M:%S %Y", &tm) == 0) {
      continue;
    }
    out += std::to_string(p.pid) + " " + std::to_string(p.euid) + " " + start + " " + p.comm + "\n";
  }
  return out;
}

}  // namespace

Result<std::string> listProcesses(const Context& ctx) {
  if (!sys::Lstat(std::string(kPS))) {
    auto table = sys::ListProcesses();
    if (!table) return Fail(errProcessesUnknown());
    return procListing(*table);
  }
  sys::RunOptions o;
  o.exec.path = std::string(kPS);
  o.exec.argv = {std::string(kPS), "-ww", "-axo", "pid=,uid=,lstart=,comm="};
  // The C locale keeps day and month names in the form that startTime parses.
  o.exec.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C"};
  // One byte above the limit lets a listing of exactly kMaxListing bytes pass while a longer one
  // is noticed.
  o.stdout_cap = kMaxListing + 1;
  o.stderr_cap = 0;
  auto run = sys::Run(ctx, o);
  if (!run || !run->status.Success() || run->out_truncated || run->out.size() > kMaxListing) {
    return Fail(errProcessesUnknown());
  }
  return std::move(run->out);
}

Status checkProcessList(std::string_view listing, uid_t uid, pid_t own_pid,
                        std::string_view own_executable) {
  bool seen_self = false;
  size_t i = 0;
  while (i <= listing.size()) {
    size_t nl = listing.find('\n', i);
    if (nl == std::string_view::npos) nl = listing.size();
    std::string_view line = listing.substr(i, nl - i);
    i = nl + 1;
    std::vector<std::string_view> f = fields(line);
    if (f.empty()) continue;
    // A line needs the pid, the uid, five fields of start time and at least one of the command,
    // which makes eight.
    if (f.size() < 8) return Fail(errProcessesUnknown());
    long long pid = 0, puid = 0;
    if (!decimal(f[0], pid) || pid <= 0 || !decimal(f[1], puid)) {
      return Fail(errProcessesUnknown());
    }
    // Lines of other users are skipped here, before their start time is checked.
    if (puid != static_cast<long long>(uid)) continue;
    std::string start = std::string(f[2]);
    for (size_t k = 3; k < 7; ++k) start += " " + std::string(f[k]);
    if (!startTime(start)) return Fail(errProcessesUnknown());
    std::string command(f[7]);
    // A command with spaces was split into several fields and is joined again, with single spaces
    // between them.
    for (size_t k = 8; k < f.size(); ++k) command += " " + std::string(f[k]);
    if (pid == own_pid) {
      seen_self = true;
      continue;
    }
    std::string_view base = command;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) {
      base = base.substr(slash + 1);
    }
    if (command == own_executable || blockingName(base)) return Fail(errProcessesActive());
  }
  // This process must appear in any full listing, so its absence shows that the listing cannot be
  // relied on.
  if (!seen_self) return Fail(errProcessesUnknown());
  return {};
}

Status checkCurrentUserProcessesWith(const Context& parent, const processLister& list,
                                     const std::string& own_executable) {
  Context ctx = parent.WithTimeout(std::chrono::seconds(3));
  auto listing = list(ctx);
  // The context is checked even after a successful listing, so a result that arrives past the
  // three seconds is refused.
  if (!listing || ctx.Done()) return Fail(errProcessesUnknown());
  if (own_executable.empty() || own_executable[0] != '/') return Fail(errProcessesUnknown());
  return checkProcessList(*listing, currentUser(), sys::CurrentPid(), own_executable);
}

Status CheckCurrentUserProcesses(const Context& ctx) {
  return checkCurrentUserProcessesWith(ctx, listProcesses, ownExecutable());
}

}  // namespace quinda::uninstall
