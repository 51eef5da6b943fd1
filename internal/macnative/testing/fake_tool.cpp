// One test-only program that plays sudo, osascript and the maintenance
// helper, chosen by the name it was started under. Each checks what a real
// launcher must give it (exact arguments, exactly the three-entry
// environment) and fails loudly otherwise; what it answers comes from the
// file "fake.conf" beside the name it runs under (key=value lines), and what
// it received is written beside it for the test to compare.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64.hpp"

extern char** environ;

namespace {

// A name without a slash is taken to lie in the current directory; "/sudo" gives an empty string,
// which still works once "/fake.conf" is added.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Only the first '=' splits a line, so values may contain more of them. A repeated key keeps its
// last value, and a file that cannot be opened gives an empty map. Callers look keys up with [],
// so a key that is not set reads as an empty string, and atoi turns that into 0.
std::map<std::string, std::string> readConf(const std::string& dir) {
  std::map<std::string, std::string> conf;
  std::ifstream in(dir + "/fake.conf");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

// Appending lets the records of several runs collect in one file, in the order in which they were
// written.
void append(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << data;
}

// Carries on after a partial or interrupted write, but gives up silently on any other failure;
// callers are not told that output was cut short.
void writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Asks for no more than the bytes still wanted, so a following frame stays in the pipe. The
// removal mode needs this, since it reads two frames from the same input.
bool readExact(int fd, std::string& out, std::size_t n) {
  out.clear();
  char buf[8192];
  while (out.size() < n) {
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// One frame from standard input, prefix included; empty at end of input.
std::string readFrame() {
  std::string prefix, payload;
  if (!readExact(0, prefix, 4)) return "";
  // The length is big-endian: prefix bytes 0, 0, 1, 2 mean 256 + 2 = 258. The casts to unsigned
  // char keep bytes from 0x80 up from turning negative.
  std::size_t n = (static_cast<unsigned char>(prefix[0]) << 24) |
                  (static_cast<unsigned char>(prefix[1]) << 16) |
                  (static_cast<unsigned char>(prefix[2]) << 8) |
                  static_cast<unsigned char>(prefix[3]);
  // A length above 8192 is refused before any payload is read. The caller gets the same empty
  // string as at end of input and cannot tell the two apart.
  if (n > 8192 || !readExact(0, payload, n)) return "";
  return prefix + payload;
}

// The inverse of the prefix decoding in readFrame: a payload of 300 bytes gets the prefix 0, 0, 1,
// 44.
std::string frameOf(const std::string& payload) {
  std::string f(4, '\0');
  f[0] = static_cast<char>((payload.size() >> 24) & 0xff);
  f[1] = static_cast<char>((payload.size() >> 16) & 0xff);
  f[2] = static_cast<char>((payload.size() >> 8) & 0xff);
  f[3] = static_cast<char>(payload.size() & 0xff);
  return f + payload;
}

// The comparison in exactEnvironment covers order as well as content, so the same three entries in
// another order are refused.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C"};

bool exactEnvironment() {
  std::vector<std::string> got;
  for (char** e = environ; *e != nullptr; ++e) got.emplace_back(*e);
  return got == kEnv;
}

// The strings are static because the returned pointers refer to their storage and must outlive
// this call. The closing null is the end mark execve requires.
std::vector<char*> envp() {
  static std::vector<std::string> store = kEnv;
  std::vector<char*> p;
  for (auto& e : store) p.push_back(e.data());
  p.push_back(nullptr);
  return p;
}

// Takes the text from the first opening mark to the next closing mark; a missing mark gives an
// empty string, just as an empty middle does.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  auto a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  auto b = text.find(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

std::string operationOf(const std::string& frame) {
  return between(frame, "\"operation_id\":\"", "\"");
}

int sudo(const std::string& self, const std::vector<std::string>& args) {
  const std::string dir = dirOf(self);
  auto conf = readConf(dir);
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  // Logged before any check, so refused calls show up in the log too.
  append(dir + "/sudo.log", joined + "\n");
  if (!exactEnvironment()) {
    std::fprintf(stderr, "fake sudo: unexpected environment\n");
    return 98;
  }
  // With no exit value configured this returns 0, so approval succeeds unless a test says
  // otherwise. The message goes out before the sleep.
  auto approval = [&](const std::string& key) {
    if (!conf[key + "_stderr"].empty()) std::fprintf(stderr, "%s\n", conf[key + "_stderr"].c_str());
    if (!conf[key + "_sleep_ms"].empty()) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(conf[key + "_sleep_ms"].c_str())));
    }
    return std::atoi(conf[key + "_exit"].c_str());
  };
  if (args == std::vector<std::string>{"-v"}) return approval("sudo_v");
  if (args == std::vector<std::string>{"-n", "-v"}) return approval("sudo_nv");
  // Only the helper named in the configuration is run. execve replaces this process, so the helper
  // keeps its process id and its standard streams, and the lines after the call are reached only
  // on failure. The full path passed as argv[0] is what the helper later uses to find its own
  // fake.conf.
  if (args.size() == 3 && args[0] == "-n" && args[1] == "--" && args[2] == conf["helper"]) {
    char* argv[] = {const_cast<char*>(args[2].c_str()), nullptr};
    ::execve(args[2].c_str(), argv, envp().data());
    std::fprintf(stderr, "fake sudo: exec failed\n");
    return 96;
  }
  std::fprintf(stderr, "fake sudo: unexpected arguments: %s\n", joined.c_str());
  return 97;
}

int helper(const std::string& self) {
  const std::string dir = dirOf(self);
  auto conf = readConf(dir);
  if (!exactEnvironment()) {
    std::fprintf(stderr, "fake helper: unexpected environment\n");
    return 98;
  }
  const std::string request = readFrame();
  // The frame is stored with its prefix, byte for byte as received; an input that held no whole
  // frame adds nothing.
  append(dir + "/request.frames", request);
  const std::string mode = conf["helper_mode"];
  const int code = std::atoi(conf["helper_exit"].c_str());
  if (!conf["helper_stderr"].empty()) std::fprintf(stderr, "%s", conf["helper_stderr"].c_str());
  std::fflush(stderr);
  if (mode == "status") {
    // The exit code still comes from helper_exit, so a test can pair a valid status with a failing
    // exit.
    writeAll(1, frameOf(conf["status_payload"]));
  } else if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(conf["hang_ms"].c_str())));
    writeAll(2, "finished late\n");
    writeAll(1, frameOf(conf["status_payload"]));
    // Written last, so this line appears only if the process lived through both the sleep and the
    // two writes before it.
    append(dir + "/removal.log", "hang over\n");
  } else if (mode == "big") {
    // 8196 is the four prefix bytes plus the 8192 that readFrame allows as payload; the optional
    // "y" after the pause takes the output one byte beyond that.
    writeAll(1, std::string(8196, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (conf["big_extra"] == "1") writeAll(1, "y");
  } else if (mode == "removal") {
    const std::string op = operationOf(request);
    const std::string head = R"({"schema_version":"quinda.removal-session.v1","state":")";
    const std::string ready_state = conf["first_state"].empty() ? "ready" : conf["first_state"];
    const std::string ready_next =
        ready_state == "ready" ? "confirm_user_cleanup" : "close_connections";
    writeAll(1, frameOf(head + ready_state + R"(","operation_id":")" + op +
                        R"(","removed":[],"remaining":[],"next_action":")" + ready_next + "\"}"));
    // Any other first state ends the conversation here, without waiting for a second frame.
    if (ready_state != "ready") return 0;
    // Blocks until the go-ahead arrives or the program closes its end. Closing gives an empty
    // frame, which is logged as a session without a commit and removes nothing.
    const std::string control = readFrame();
    if (control.empty()) {
      append(dir + "/removal.log", "closed without commit\n");
      return 0;
    }
    append(dir + "/request.frames", control);
    // By default the answer repeats the operation id of the request; final_operation lets a test
    // send a mismatching one.
    const std::string final_op = conf["final_operation"].empty() ? op : conf["final_operation"];
    writeAll(1,
             frameOf(head + R"(removed","operation_id":")" + final_op +
                     R"(","removed":["command","helper"],"remaining":[],"next_action":"none"})"));
    append(dir + "/removal.log", "removed\n");
  }
  return code;
}

int osascript(const std::string& self, const std::vector<std::string>& args) {
  const std::string dir = dirOf(self);
  auto conf = readConf(dir);
  // The session id equals the process id only in a session leader, so the launcher must have
  // started this process in a session of its own.
  if (args != std::vector<std::string>{"-l", "AppleScript", "-"} || !exactEnvironment() ||
      ::getsid(0) != ::getpid()) {
    std::fprintf(stderr, "fake osascript: unexpected arguments, environment or session\n");
    return 97;
  }
  std::stringstream script;
  script << std::cin.rdbuf();
  append(dir + "/script.txt", script.str());
  const std::string mode = conf["osascript_mode"];
  if (mode == "cancel") {
    std::printf("  QUINDA_MAINTENANCE_CANCELED \n");
    return 0;
  }
  if (mode == "fail") return 1;
  const std::string text = script.str();
  // Instead of running the script, this cuts the encoded request and the helper path out of its
  // text. The marks must match the launcher's wording exactly, otherwise the run ends with 95.
  auto frame = quinda::base64::StdDecode(between(text, "/usr/bin/printf '%s' '", "'"));
  const std::string path = between(text, "LC_ALL=C '", "' | /usr/bin/base64\"");
  if (!frame || path.empty()) return 95;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 94;
  pid_t pid = ::fork();
  // The child closes the ends that belong to the parent. If it kept in[1] open, its own standard
  // input would never reach its end.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execve(path.c_str(), argv, envp().data());
    ::_exit(93);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The frame is written and the pipe closed before any output is read, so the helper sees end of
  // input right after its request.
  writeAll(in[1], *frame);
  ::close(in[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The helper's exit code is not passed on; the line carries only its encoded output, which is
  // empty if the helper wrote nothing.
  std::printf("QUINDA_MAINTENANCE_RESULT:%s\n", quinda::base64::StdEncode(result).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
  const std::string name = self.substr(self.rfind('/') + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (name == "sudo") return sudo(self, args);
  if (name == "osascript") return osascript(self, args);
  if (name == "quinda-maintenance") return helper(self);
  std::fprintf(stderr, "fake tool: unknown name %s\n", name.c_str());
  return 99;
}
