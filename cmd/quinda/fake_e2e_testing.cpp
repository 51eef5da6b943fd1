/*
 * Runs the quinda binary as a real child process against a scratch test bed and collects what it
 * printed and how it ended. The fixture starts the bed in SetUp; a test may then point this
 * process's own environment at the bed, so that configuration and keyring entries can be written
 * in-process before the child reads them. A child is launched through the bed's plain run, in a
 * pseudo-terminal, in the background, or under strace with one system call delayed. Background
 * children write to fixed file names in a folder, and Finish has to be called to reap them and
 * read those files. The environment and the keyring are shared by the whole process, so TearDown
 * restores the one and clears the other.
 */
#include "cmd/quinda/fake_e2e_testing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "internal/auth/resolve.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/config/store.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/percent.hpp"
#include "tests/support/spawn.hpp"

namespace quinda::testbed::e2e {

// Only the exact value 1 counts; an unset variable or any other text means no.
bool InSecretService() {
  const char* v = std::getenv("QUINDA_IN_SECRET_SERVICE");
  return v != nullptr && std::string(v) == "1";
}

// Passes this process's bus address on so that the child talks to the same session bus. It
// replaces an address already in extra, so callers that want a test's own value to win merge that
// value afterwards.
EnvOverrides WithSessionBus(EnvOverrides extra) {
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    extra["DBUS_SESSION_BUS_ADDRESS"] = std::string(bus);
  }
  return extra;
}

// An override with a value sets the variable, even to an empty string, while one without a value
// removes it from the bed's base environment.
std::map<std::string, std::string> ChildEnvironment(const TestBed& bed, const EnvOverrides& extra) {
  auto env = bed.BaseEnvironment();
  for (const auto& [k, v] : extra) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  return env;
}

// The clear matches on the service name alone, so it would delete every login of that service in
// the session's keyring. The guard therefore limits it to runs marked as having their own secret
// service. The result is dropped, so a failed clear does not fail the test.
void ClearKeyring() {
  if (!InSecretService()) return;
  RunSpec spec;
  spec.program = "/usr/bin/secret-tool";
  spec.args = {"clear", "service", std::string(auth::kVaultService)};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    spec.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  }
  spec.timeout = std::chrono::seconds(10);
  (void)RunProgram(spec);
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

// Only the first call for a name records anything, so the destructor goes back to the value from
// before this object. With HOME=/a, Set to /b and then to /c still restores /a. A variable that
// did not exist is recorded as nullopt and is unset again.
void ScopedEnvironment::Save(const std::string& name) {
  if (saved_.count(name) != 0) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnvironment::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

// --- files and results ----------------------------------------------------------

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Text that does not parse gives Null, which callers cannot tell from a literal null.
json::Value ParseOrNull(const std::string& text) {
  auto v = json::Parse(text);
  return v ? std::move(*v) : json::Value::Null();
}

// Walks one object level per dotted part and returns the value as JSON text, so strings keep their
// quotes. For {"a":{"b":1}}, "a.b" gives 1 and "a.c" gives <absent>. An empty path gives the whole
// root; arrays cannot be entered.
std::string At(const json::Value& root, const std::string& dotted) {
  const json::Value* v = &root;
  std::stringstream ss(dotted);
  std::string key;
  while (std::getline(ss, key, '.')) {
    if (v == nullptr || !v->IsObject()) return "<absent>";
    v = v->Find(key);
  }
  return v == nullptr ? "<absent>" : json::Write(*v);
}

// Parsing and writing again removes differences in whitespace, so two texts can be compared as
// strings. Invalid input comes back with the parse error in front, which makes a failed comparison
// readable.
std::string Compact(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return "<not JSON: " + v.error().Message() + ">" + text;
  return json::Write(*v);
}

std::vector<std::string> RequestLines(const FakeBitbucket& fake, bool with_query) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) {
    out.push_back(r.method + " " + (with_query ? r.target : r.path));
  }
  return out;
}

// Both values are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
Route UserRoute(const std::string& account_uuid, const std::string& display_name) {
  return JsonRoute(
      "GET", "/2.0/user", 200,
      R"({"uuid":")" + account_uuid + R"(","display_name":")" + display_name + R"("})");
}

// Serves a log by byte ranges and can make it look as if it were still being written. With a
// 10-byte log and grow 4, successive requests see 4, 8 and then 10 bytes; with grow 0 the whole
// log is there from the start.
Route RangedLog(const std::string& path, std::string log, std::size_t grow) {
  Route r;
  r.method = "GET";
  r.path = path;
  // Held by pointer so that copies of the handler advance one counter; an atomic captured by value
  // would make the lambda uncopyable.
  auto shown = std::make_shared<std::atomic<std::size_t>>(0);
  r.respond = [log = std::move(log), grow, shown](const RecordedRequest& req) {
    const std::size_t size = grow == 0 ? log.size() : std::min(log.size(), *shown += grow);
    std::size_t from = 0, to = 0;
    std::string range = req.Header("Range").value_or("");
    std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to);
    Reply reply;
    reply.headers = {{"Content-Type", "text/plain"}};
    // The start lies at or past what is visible so far. The counter has already grown for this
    // request, so asking again for the same range can succeed.
    if (from >= size) {
      reply.status = 416;
      return reply;
    }
    reply.status = 206;
    // The end of a range is inclusive, hence the plus one. For bytes=4-99 with 8 bytes visible
    // this is substr(4, 8 - 4), the last four bytes.
    reply.body = log.substr(from, std::min(to + 1, size) - from);
    return reply;
  };
  return r;
}

// --- logins seeded from this process ------------------------------------------------

config::Config V1Work(const std::string& policy, const std::string& active) {
  config::Config v1 = config::Default();
  // An empty name keeps the active profile of the default configuration.
  if (!active.empty()) v1.ActiveProfile = active;
  config::Profile work;
  work.AuthType = "api-token";
  work.Username = "alice@example.com";
  work.Policy = policy;
  v1.Profiles["work"] = work;
  return v1;
}

void WriteV2(const std::string& config_path, const config::ConfigV2& cfg) {
  Status s = config::saveV2At(Context::Background(), config_path, cfg);
  // A failed ASSERT leaves only this helper; the test is marked as failed but its body goes on
  // unless it checks for that.
  ASSERT_TRUE(s) << s.error().Message();
}

void WriteV1(const std::string& config_path, const config::Config& cfg) {
  Status s = config::saveV1At(Context::Background(), config_path, cfg);
  ASSERT_TRUE(s) << s.error().Message();
}

// Stamps the credential with the type, generation, mode and hash derived from p, overwriting
// whatever c held there. Pass the same profile that is written to the configuration: the hash is
// computed from it, so a later change to the profile no longer matches the stored credential.
void StoreV2Credential(const std::string& name, const config::ProfileV2& p, auth::Credential c) {
  auto hash = config::CredentialProfileV2Hash(p);
  ASSERT_TRUE(hash);
  c.Type = p.AuthType;
  c.Generation = p.CredentialGeneration;
  c.Mode = auth::expectedCredentialMode(p);
  c.ProfileHash = *hash;
  auth::KeyringVault vault;
  Status s = auth::StoreWithVault(vault, name, c);
  ASSERT_TRUE(s) << s.error().Message();
}

void StoreV1Credential(const std::string& name, const auth::Credential& c) {
  auth::KeyringVault vault;
  Status s = auth::StoreWithVault(vault, name, c);
  ASSERT_TRUE(s) << s.error().Message();
}

auth::Credential APIToken(std::string secret) {
  auth::Credential c;
  c.Type = "api-token";
  // The same user as in V1Work, so that the stored credential and the profile agree.
  c.Username = "alice@example.com";
  c.AccessToken = std::move(secret);
  return c;
}

// --- a program in a pseudo-terminal -------------------------------------------------

std::string TerminalRun::Text() const {
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Drops the carriage return that a terminal puts before each newline, but keeps a lone one,
    // since programs use it to redraw a line.
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    text += out[i];
  }
  return text;
}

// Opens a pseudo-terminal, forks the program onto it, then runs one loop that both collects output
// and plays the scripted steps. If the terminal or a pipe cannot be made, the result is returned
// with nothing run.
TerminalRun RunInTerminal(const TerminalSpec& spec) {
  TerminalRun r;
  int master = -1, slave = -1;
  struct termios tio {};
  if (spec.raw_lines) {
    // From a zeroed structure this leaves all translation and signal keys off, and the next line
    // turns line input and echo back on. Newlines the program prints thus arrive without an added
    // carriage return, and a control-C byte raises no signal.
    cfmakeraw(&tio);
    tio.c_lflag |= ICANON | ECHO;
  }
  struct winsize ws {};
  ws.ws_col = spec.columns;
  ws.ws_row = spec.rows;
  if (::openpty(&master, &slave, nullptr, spec.raw_lines ? &tio : nullptr, &ws) != 0) return r;
  int in[2] = {-1, -1};
  if (!spec.stdin_on_terminal && ::pipe(in) != 0) return r;
  int err[2] = {-1, -1};
  if (!spec.stderr_on_terminal && ::pipe(err) != 0) return r;
  std::vector<std::string> argv_s{spec.program};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  // Prepared before the fork, so the child does not have to build its argument lists between fork
  // and exec.
  testsupport::ExecArgs exec(std::move(argv_s), spec.env);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // Only a session leader without a terminal can take one, which is why setsid comes first.
    if (spec.controlling) ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(spec.stdin_on_terminal ? slave : in[0], STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(spec.stderr_on_terminal ? slave : err[1], STDERR_FILENO);
    // The child must not keep the write end of its own stdin pipe, or it would never see end of
    // file there. The test skips the unused -1 entries and the standard streams just set up.
    for (int fd : {in[0], in[1], err[0], err[1], master, slave}) {
      if (fd > STDERR_FILENO) ::close(fd);
    }
    // _exit skips the exit handlers and stream buffers copied from the parent.
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
    exec.Exec();
  }
  ::close(slave);
  // The data goes out in one write before any output is read, so it should be small enough for the
  // pipe to hold. Closing the end then gives the program its end of file.
  if (!spec.stdin_on_terminal) {
    ::close(in[0]);
    (void)!::write(in[1], spec.stdin_data.data(), spec.stdin_data.size());
    ::close(in[1]);
  }
  // The loop runs until every stream listed here has ended. The master ends only when no process
  // holds the slave, so the parent has closed its own copy above.
  std::vector<pollfd> fds{{master, POLLIN, 0}};
  if (!spec.stderr_on_terminal) {
    ::close(err[1]);
    fds.push_back({err[0], POLLIN, 0});
  }
  // Each step consumes the text up to the end of its match, so one prompt cannot satisfy two
  // steps. Expecting "Name: " twice needs it printed twice: the second search starts at offset 6.
  std::size_t searched_out = 0, searched_err = 0;
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  while (!fds.empty()) {
    if (r.steps_done < spec.steps.size()) {
      const TerminalStep& step = spec.steps[r.steps_done];
      const std::string& seen = step.on_error_stream ? r.err : r.out;
      std::size_t& from = step.on_error_stream ? searched_err : searched_out;
      auto at = seen.find(step.expect, from);
      if (at != std::string::npos) {
        from = at + step.expect.size();
        if (step.signal != 0) {
          ::kill(pid, step.signal);
        } else {
          (void)!::write(master, step.send.data(), step.send.size());
        }
        ++r.steps_done;
        // Looks at the next step before waiting, since its text may already have arrived and no
        // further output might come.
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Waits in slices of at most 200 ms, which also keeps the value within an int.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 200))) <
        0) {
      break;
    }
    // The index moves on only when the entry stays; after an erase the next stream has slid into
    // the same slot.
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      // A hangup also sets revents, so output still buffered is drained by further rounds before
      // the end shows up here.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == master ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        ++i;
      } else {  // end of file, or EIO once the terminal's last holder is gone
        termios modes{};
        // Asked before the close, while the master can still report the modes the program left,
        // such as whether echo was turned back on.
        if (fds[i].fd == master && ::tcgetattr(master, &modes) == 0) r.final_modes = modes;
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // Streams are still open here only after a timeout or a failed poll.
  for (auto& f : fds) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Replays terminal output and returns the text left visible on each row, so tests can check
// redrawn lines rather than raw bytes. Rows are only ever added, with no scrolling, and columns
// must be at least 1.
std::vector<std::string> ScreenRows(std::string_view bytes, int columns) {
  // One glyph (a UTF-8 sequence) per cell.
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0, col = 0;
  // Set after a glyph lands in the last column: the cursor stays there and the wrap waits for the
  // next glyph. With 3 columns, "abcd" gives "abc" and "d", while "abc\r\nd" gives the same two
  // rows with no blank one between.
  bool wrap_pending = false;
  auto cell = [&]() -> std::string& {
    // Fills the gap with spaces when the cursor was moved right past the end of the row.
    if (rows[row].size() <= col) rows[row].resize(col + 1, " ");
    return rows[row][col];
  };
  auto down = [&] {
    // The column is kept, so a newline without a carriage return continues below the current
    // position.
    ++row;
    if (rows.size() <= row) rows.resize(row + 1);
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      col = 0;
      wrap_pending = false;
      ++i;
    } else if (c == '\n') {
      down();
      wrap_pending = false;
      ++i;
    } else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      std::string params;
      while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) != 0 ||
                                  bytes[j] == ';' || bytes[j] == '?')) {
        params += bytes[j++];
      }
      // A sequence cut off at the end of the input is dropped.
      if (j >= bytes.size()) break;
      const char final_byte = bytes[j];
      // Only the first number counts, so "2;5" gives 2; missing and private parameters such as
      // "?25" give 0.
      const int n = params.empty() || params[0] == '?' ? 0 : std::atoi(params.c_str());
      // Cursor right: a missing or zero count moves by one, and the move stops at the last column.
      // From column 75 of 80, a count of 10 ends at 79.
      if (final_byte == 'C') {
        col = std::min<std::size_t>(col + static_cast<std::size_t>(std::max(n, 1)),
                                    static_cast<std::size_t>(columns) - 1);
        wrap_pending = false;
      } else if (final_byte == 'K') {
        if (n == 2) {
          rows[row].clear();
        } else if (rows[row].size() > col) {
          rows[row].resize(col);
        }
        wrap_pending = false;
      }
      i = j + 1;
    } else if (c < 0x20 || c == 0x7f) {
      ++i;  // other controls draw nothing
    } else {
      // The lead byte gives the length of the sequence: 0xE2 means 3 bytes. substr shortens a
      // glyph cut off at the end of the input.
      std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      if (wrap_pending) {
        down();
        col = 0;
        wrap_pending = false;
      }
      cell() = std::string(bytes.substr(i, len));
      i += len;
      if (col + 1 < static_cast<std::size_t>(columns)) {
        ++col;
      } else {
        wrap_pending = true;
      }
    }
  }
  std::vector<std::string> out;
  // Padding at the right is trimmed but empty rows stay, so "ab\r\n" gives "ab" and an empty row.
  for (const auto& cells : rows) {
    std::string text;
    for (const std::string& g : cells) text += g;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(std::move(text));
  }
  return out;
}

// --- a program in the background ----------------------------------------------------

Background Spawn(const std::string& program, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env, const std::string& folder,
                 int stdin_fd, int stdout_fd) {
  // The file names depend on the folder alone, so children running at the same time need separate
  // folders. A negative stdin_fd means /dev/null; a given stdout_fd replaces the output file.
  Background b;
  b.out_path = folder + "/spawn.out";
  b.err_path = folder + "/spawn.err";
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  testsupport::ExecArgs exec(std::move(argv_s), env);
  // Emptied here, before the child exists: a caller that polls what the
  // child writes must never read what an earlier child of the folder left.
  constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  // Close-on-exec drops these descriptors in the program, while the copies made by dup2 do not
  // carry the flag and survive.
  const int out_file = stdout_fd >= 0 ? -1 : ::open(b.out_path.c_str(), kOutputFlags, 0600);
  const int err_file = ::open(b.err_path.c_str(), kOutputFlags, 0600);
  b.pid = ::fork();
  if (b.pid == 0) {
    // As a shell starts it: this process ignores SIGPIPE, the program must
    // not inherit that.
    ::signal(SIGPIPE, SIG_DFL);
    int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(stdout_fd >= 0 ? stdout_fd : out_file, STDOUT_FILENO);
    ::dup2(err_file, STDERR_FILENO);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    exec.Exec();
  }
  if (out_file >= 0) ::close(out_file);
  if (err_file >= 0) ::close(err_file);
  return b;
}

namespace {
constexpr const char* kStrace = "/usr/bin/strace";
}  // namespace

// Checks only that the file is there and executable, not that the system permits tracing.
bool CanHoldCalls() {
  return ::access(kStrace, X_OK) == 0;
}

Background SpawnHeld(const HeldCall& held, const std::string& program,
                     std::vector<std::string> args, const std::map<std::string, std::string>& env,
                     const std::string& folder, int stdin_fd) {
  // Starts strace with the program as its child, so the pid in the result is strace's: a signal
  // sent to it goes to the tracer, and the exit code comes through strace, which passes on the
  // program's own.
  const std::string trace = folder + "/held.trace";
  // Only calls of the one syscall on the one path are traced, and the nth of them is delayed on
  // entry. The -f option includes threads and children, and -o keeps the trace out of the
  // program's stderr. The delay is given in microseconds, so 1500 ms becomes 1500000.
  std::vector<std::string> strace_args = {
      "-f",
      "--seccomp-bpf",
      "-qq",
      "-e",
      "signal=none",
      "-o",
      trace,
      "-P",
      held.path,
      "-e",
      "trace=" + held.syscall,
      "-e",
      "inject=" + held.syscall +
          ":delay_enter=" + std::to_string(std::chrono::microseconds(held.delay).count()) +
          ":when=" + std::to_string(held.nth),
      program};
  strace_args.insert(strace_args.end(), args.begin(), args.end());
  // The leak check of a sanitizer build cannot run under a tracer.
  std::map<std::string, std::string> traced = env;
  // Options already set are kept: "a=1" becomes "a=1:detect_leaks=0", and an empty value gets no
  // leading colon.
  std::string& asan = traced["ASAN_OPTIONS"];
  asan += (asan.empty() ? "" : ":") + std::string("detect_leaks=0");
  Background b = Spawn(kStrace, std::move(strace_args), traced, folder, stdin_fd);
  b.trace_path = trace;
  return b;
}

bool WaitUntilHeld(const Background& b, const HeldCall& held, std::chrono::milliseconds timeout) {
  // strace writes a call's line as the call begins, before the hold.
  const std::string call = held.syscall + "(";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole trace is read again in each round; a file that does not exist yet counts as no
    // calls.
    std::ifstream in(b.trace_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int seen = 0;
    for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      ++seen;
    }
    if (seen >= held.nth) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits for the child, killing it at the scaled deadline, and reads its output only once it has
// been reaped. Call it once per child, since the pid may belong to another process afterwards.
RunResult Finish(const Background& b, std::chrono::milliseconds timeout) {
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(b.pid, &status, WNOHANG);
    if (done == b.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      ::kill(b.pid, SIGKILL);
      ::waitpid(b.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal has exit code -1 and the signal's number beside it; after the kill
  // above that is SIGKILL.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = ReadFile(b.out_path);
  r.err = ReadFile(b.err_path);
  return r;
}

// The watch begins here, so an open that happens before WaitForOpen is called is queued and not
// lost. The path must already exist for the watch to be added.
OpenWatch::OpenWatch(const std::string& path) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ >= 0) watching_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenWatch::WaitForOpen(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  alignas(inotify_event) char buf[4096];
  // One read can take several queued opens at once, so a true result means at least one.
  return ::read(fd_, buf, sizeof buf) > 0;
}

// Writes the opening brace of a JSON object to a pipe and waits until the reader has taken it,
// which leaves the reader waiting for the rest. FIONREAD gives the bytes still unread in the pipe.
// The 500 rounds of 20 ms bound the wait at about 10 seconds.
bool FirstByteTaken(int writer) {
  if (::write(writer, "{", 1) != 1) return false;
  for (int i = 0; i < 500; ++i) {
    int left = 1;
    if (::ioctl(writer, FIONREAD, &left) != 0) return false;
    if (left == 0) {
      // Taken; a moment more for the program to return to its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// --- the fixture ----------------------------------------------------------------------

void FakeE2ETest::SeedAPITokenLogin(const std::string& policy) {
  ::mkdir(ConfigDir().c_str(), 0700);
  // Writes only the profile; no token is stored here. The policy goes in unescaped, so it must be
  // plain text.
  WriteFile(ConfigPath(),
            R"({"schema_version":"quinda.config.v1","active_profile":"work","profiles":{)"
            R"("work":{"auth_type":"api-token","username":")" +
                std::string(kEmail) + R"(","policy":")" + policy + R"("}}})");
  ::chmod(ConfigPath().c_str(), 0600);
}

// Every write to /dev/full fails with "no space left", which shows how the program reports output
// it cannot deliver. Only stderr is captured, and the out field of the result stays empty.
RunResult FakeE2ETest::QuindaIntoFullDevice(std::vector<std::string> args,
                                            const EnvOverrides& extra) {
  const std::string errPath = bed_->Home() + "/full.err";
  std::vector<std::string> argv_s{QUINDA_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  testsupport::ExecArgs exec(std::move(argv_s), QuindaEnvironment(extra));
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/full", O_WRONLY);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(bed_->Home().c_str()) != 0) ::_exit(126);
    exec.Exec();
  }
  RunResult r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(errPath);
  return r;
}

// Starts the program with a pipe as stdin and hands the write end to ready, which returns true
// once the program is at the point to interrupt. If it returns false no signal is sent, and Finish
// kills the program at its deadline.
RunResult FakeE2ETest::Interrupted(std::vector<std::string> args,
                                   const std::function<bool(int)>& ready, int signal,
                                   const EnvOverrides& extra) {
  int fds[2];
  // Close-on-exec keeps the write end out of the program, which would otherwise hold its own stdin
  // open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  Background b =
      Spawn(QUINDA_BINARY, std::move(args), QuindaEnvironment(extra), bed_->Home(), fds[0]);
  ::close(fds[0]);
  const bool reached = ready(fds[1]);
  EXPECT_TRUE(reached) << "the program never reached the point to interrupt";
  if (reached) ::kill(b.pid, signal);
  // The write end stays open until the program is gone, so that it ends because of the signal and
  // not because its input ended.
  RunResult r = Finish(b, std::chrono::seconds(10));
  ::close(fds[1]);
  EXPECT_FALSE(r.timed_out) << "the signal did not end the program";
  return r;
}

void FakeE2ETest::SetUp() {
  auto bed = TestBed::Start();
  // Checked before the move; a fatal failure in SetUp keeps the test body from running without a
  // bed.
  ASSERT_TRUE(bed) << bed.error().Message();
  bed_ = std::move(*bed);
}

void FakeE2ETest::TearDown() {
  // Only a test that seeded from this process has anything to undo here. The reset destroys the
  // ScopedEnvironment, which puts the saved variables back.
  if (!seeded_env_) return;
  ClearKeyring();
  seeded_env_.reset();
}

// Makes in-process configuration and keyring calls resolve to the bed's folders, so call it before
// writing any login. A second call first restores the old environment and then starts afresh. The
// keyring is cleared so that no earlier login is found.
void FakeE2ETest::SeedFromThisProcess(const std::vector<std::string>& unset) {
  seeded_env_.emplace();
  seeded_env_->Set("HOME", bed_->Home());
  seeded_env_->Set("XDG_CONFIG_HOME", bed_->ConfigHome());
  seeded_env_->Set("XDG_CACHE_HOME", bed_->CacheHome());
  for (const auto& name : unset) seeded_env_->Unset(name);
  ClearKeyring();
}

// A launch error or a timeout fails the test, but a non-zero exit code does not; the caller judges
// that. The test's overrides are merged last, so they can replace or remove both defaults.
RunResult FakeE2ETest::Quinda(std::vector<std::string> args, const EnvOverrides& extra,
                              std::string stdin_data) {
  EnvOverrides env = WithSessionBus({{"QUINDA_NO_UPDATE_CHECK", "1"}});
  for (const auto& [k, v] : extra) env[k] = v;
  RunResult r = bed_->Run(QUINDA_BINARY, std::move(args), env, std::move(stdin_data));
  EXPECT_EQ(r.spawn_error, "");
  EXPECT_FALSE(r.timed_out);
  return r;
}

// The same defaults as Quinda, resolved into a complete environment for the launch paths that do
// not go through the bed's run.
std::map<std::string, std::string> FakeE2ETest::QuindaEnvironment(const EnvOverrides& extra) const {
  EnvOverrides env = WithSessionBus({{"QUINDA_NO_UPDATE_CHECK", "1"}});
  for (const auto& [k, v] : extra) env[k] = v;
  return ChildEnvironment(*bed_, env);
}

// Runs a node script that gets the binary's path followed by args, and returns the JSON it prints,
// or Null if that does not parse. Going through env finds node on the PATH fixed here, which
// replaces one given in extra.
json::Value FakeE2ETest::SDKScript(const std::string& script, const std::vector<std::string>& args,
                                   const EnvOverrides& extra, std::chrono::seconds bound) {
  EnvOverrides env = extra;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> argv = {
      "node", std::string(QUINDA_SOURCE_DIR) + "/tests/mcp_client/" + script, QUINDA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::optional<std::string>> all;
  for (auto& [k, v] : QuindaEnvironment(env)) all[k] = v;
  RunResult r = bed_->Run("/usr/bin/env", argv, all, "", bound);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return ParseOrNull(r.out);
}

// A refusal that repeats the token and the whole Authorization header, so a client that prints the
// server's message unfiltered would show its own secret.
Reply EchoingRefusalReply(const RecordedRequest& request, const std::string& token) {
  Reply reply;
  reply.status = 401;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = R"({"type":"error","error":{"message":"bad credentials )" + token +
               R"(","detail":")" + request.Header("Authorization").value_or("") + R"("}})";
  return reply;
}

namespace {

std::string lowerCase(std::string s) {
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// JSON allows a slash to be written with a backslash, so "a/b" may also appear as "a\/b".
std::string slashEscaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

}  // namespace

// Repeats the token in five spellings: as is, percent-escaped, with escaped slashes, in upper
// case, and percent-escaped in lower case. Masking that looks only for the literal token would
// miss some of them.
std::string TokenEchoBody(const std::string& token) {
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return R"({"type":"error","error":{"message":"bad credentials )" + token + R"(","seen":")" +
         testsupport::PercentEscaped(token) + R"(","again":")" + slashEscaped(token) +
         R"(","loud":")" + upper + R"(","quiet":")" +
         lowerCase(testsupport::PercentEscaped(token)) + R"("}})";
}

// Returns the spellings of the token that occur in the text. Both sides are lowered, so three
// forms cover all five of TokenEchoBody. Without a slash in the token two forms are equal, and one
// hit is listed more than once. The token must not be empty, since an empty string is found in any
// text.
std::vector<std::string> TokenEchoesIn(const std::string& text, const std::string& token) {
  const std::string haystack = lowerCase(text);
  std::vector<std::string> found;
  for (const std::string& form : {token, testsupport::PercentEscaped(token), slashEscaped(token)}) {
    if (haystack.find(lowerCase(form)) != std::string::npos) found.push_back(form);
  }
  return found;
}

}  // namespace quinda::testbed::e2e
