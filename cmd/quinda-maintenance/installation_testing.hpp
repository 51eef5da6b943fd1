// Test support: an installed release of version 1.2.3 in a temporary
// root-owned tree whose helper is the built quinda-maintenance, with fake
// codesign, lipo, pkgutil, installer and ps at their fixed paths under that
// root. The fake tools read control files in /fixture of the tree; the fake
// sudo logs its arguments there.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/sha256.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/macnative/launch.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::testing {

inline constexpr std::string_view kHelperLogical =
    "/Library/Application Support/Quinda/quinda-maintenance";
inline constexpr std::string_view kSupportLogical = "/Library/Application Support/Quinda";

// A whole file; the library copies it in one go (the helper binary is large,
// and a character loop is slow in the sanitizer build).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct File {
  std::string path;  // relative to "/"
  std::string content;
  unsigned mode;
};

// The built helper's bytes and SHA-256, read and hashed once a process:
// every test makes a fresh installation, and the sanitizer build hashes
// slowly.
struct helperImage {
  std::string bytes;
  std::string digest;
};
inline const helperImage& builtHelper(const std::string& path) {
  static std::map<std::string, helperImage> images;
  auto it = images.find(path);
  if (it == images.end()) {
    std::string bytes = slurp(path);
    std::string digest = sha256::HexDigest(bytes);
    it = images.emplace(path, helperImage{std::move(bytes), std::move(digest)}).first;
  }
  return it->second;
}

// One installed release of version 1.2.3 whose helper is the built program.
class Installation {
 public:
  // caller_uid: the user the fake ps reports for this test process.
  explicit Installation(const std::string& helper_binary, int caller_uid = 501)
      : helper_binary_(helper_binary), caller_uid_(caller_uid) {
    files_ = {{"usr/local/bin/quinda", "command program bytes", 0755},
              {std::string(kHelperLogical.substr(1)), builtHelper(helper_binary).bytes, 0755},
              {"usr/local/share/quinda/LICENSE", "license text\n", 0644},
              {"usr/local/share/quinda/NOTICE", "notice text\n", 0644},
              {"usr/local/share/quinda/third_party_licenses/fmt/LICENSE.txt", "fmt\n", 0644}};
    std::string list;
    for (const auto& f : files_) {
      root.File("/" + f.path, f.content, f.mode);
      if (!list.empty()) list += ",";
      list += R"({"path":")" + f.path + R"(","size":)" + std::to_string(f.content.size()) +
              R"(,"sha256":")" + digest(f) + R"(","mode":)" + std::to_string(f.mode) + "}";
    }
    manifest_ = R"({"schema_version":"quinda.mac-release.v1","version":"1.2.3",)"
                R"("package_version":"1.2.3","commit":")" +
                std::string(40, 'c') + R"(","architectures":["arm64","amd64"],"files":[)" + list +
                "]}";
    root.File(std::string(kSupportLogical) + "/release.json", manifest_, 0644);
    root.File(std::string(kSupportLogical) + "/usage.lock", "quinda.installation-usage.v1\n", 0644);
    root.Dir("/private/var/tmp", 0755);
    root.Dir("/fixture", 0755);
    tools();
  }

  std::string ManifestDigest() const { return sha256::HexDigest(manifest_); }
  std::string Real(std::string_view logical) const { return root.Real(logical); }
  bool Exists(std::string_view logical) const {
    struct stat st {};
    return ::lstat(Real(logical).c_str(), &st) == 0;
  }
  // A control file the fake tools read.
  void Control(const std::string& name, const std::string& content) const {
    root.File("/fixture/" + name, content, 0644);
  }

  // A sudo that approves everything and starts the command after "--" as
  // root with SUDO_UID set, as the real one does for that user. Offline, the
  // command runs in a network namespace of its own where the machine allows
  // one (a container may not), so no connection can leave it whatever it
  // tries. Each call's arguments go to /fixture/sudo.log, one line per call.
  std::string FakeSudo(bool offline = false) const {
    root.File("/fixture/sudo",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"" +
                  root.Real("/fixture/sudo.log") +
                  "\"\n"
                  "for a in \"$@\"; do [ \"$a\" = -v ] && exit 0; done\n"
                  "while [ \"$#\" -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
                  "shift\n"
                  "export SUDO_UID=" +
                  std::to_string(caller_uid_) + "\n" +
                  (offline ? "unshare -n true 2>/dev/null && exec unshare -n -- \"$@\"\n" : "") +
                  "exec \"$@\"\n",
              0755);
    return root.Real("/fixture/sudo");
  }
  std::string SudoLog() const { return slurp(root.Real("/fixture/sudo.log")); }

  // The launchers' view of this machine: the helper under this root, started
  // through the fake sudo, checked with the fake signing tools, for the
  // caller as its real user.
  macnative::LaunchSettings Launch(bool offline = false) const {
    macnative::LaunchSettings s;
    s.root = root.Path();
    s.sudo = FakeSudo(offline);
    s.verify.tools.codesign = Real("/usr/bin/codesign");
    s.verify.tools.lipo = Real("/usr/bin/lipo");
    s.verify.tools.pkgutil = Real("/usr/sbin/pkgutil");
    const uid_t caller = static_cast<uid_t>(caller_uid_);
    s.real_uid = [caller] { return caller; };
    s.env = httpx::FixedEnvironment({});
    return s;
  }

  TestRoot root;

 private:
  std::string digest(const File& f) const {
    return f.path == kHelperLogical.substr(1) ? builtHelper(helper_binary_).digest
                                              : sha256::HexDigest(f.content);
  }
  void tool(const std::string& logical, const std::string& body) {
    root.File(logical, "#!/bin/sh\nF=\"" + root.Real("/fixture") + "\"\n" + body, 0755);
  }
  void tools() {
    tool("/usr/bin/codesign",
         "[ -f \"$F/codesign.exit\" ] && exit $(cat \"$F/codesign.exit\")\nexit 0\n");
    tool("/usr/bin/lipo", "echo 'x86_64 arm64'\n");
    tool("/usr/sbin/installer", "exit 1\n");
    tool("/usr/sbin/pkgutil",
         "case \"$1\" in\n"
         "  --pkg-info)\n"
         "    if [ -f \"$F/forgotten\" ]; then\n"
         "      echo \"No receipt for 'software.tarnwick.quinda.cli' found at '/'.\"; exit 1\n"
         "    fi\n"
         "    printf 'package-id: software.tarnwick.quinda.cli\\nversion: 1.2.3\\n"
         "volume: /\\nlocation: /\\ninstall-time: 1700000000\\n' ;;\n"
         "  --forget)\n"
         "    [ -f \"$F/inherited.record\" ] && { umask; ulimit -f; ulimit -t; } > "
         "\"$F/inherited\"\n"
         "    [ -f \"$F/forget.exit\" ] && exit $(cat \"$F/forget.exit\")\n"
         "    if [ -f \"$F/forget.crash\" ]; then rm \"$F/forget.crash\"; kill -9 $PPID; exit 1; "
         "fi\n"
         "    : > \"$F/forgotten\"\n"
         "    echo \"Forgot package 'software.tarnwick.quinda.cli' on '/'.\" ;;\n"
         "esac\n");
    // The caller (this test process, as user 501), the helper itself (the
    // tool's parent, as root), and whatever else a test adds.
    tool("/bin/ps", "echo \"" + std::to_string(::getpid()) + " " + std::to_string(caller_uid_) +
                        " Wed Dec 16 00:00:00 2026 /usr/local/bin/quinda\"\n"
                        "echo \"$PPID 0 Wed Dec 16 00:00:00 2026 " +
                        std::string(kHelperLogical) +
                        "\"\n"
                        "[ -f \"$F/ps.extra\" ] && cat \"$F/ps.extra\"\nexit 0\n");
  }

  std::string helper_binary_;
  int caller_uid_;
  std::vector<File> files_;
  std::string manifest_;
};

}  // namespace quinda::testing
