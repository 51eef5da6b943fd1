// Test support: a fixture home with the two roots of the program, and an
// in-memory keychain tool that answers the four commands the inspection and
// the removal use, with the macOS tool's words and exit codes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/sys/testing.hpp"
#include "internal/uninstall/service.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::uninstall::testing {

// The item count of each keychain lives in the keychain file itself, so that a
// child process that deletes items leaves them deleted for its parent.
struct fakeKeychains {
  std::vector<std::string> paths;  // the search list, in the order given
  std::vector<std::string> extra;  // more search-list lines, printed as given
  std::string default_keychain;    // empty: the first keychain
  bool fail_delete = false;
  std::vector<std::string> calls;

  static int Count(const std::string& path) {
    std::string text = sys::testing::ReadFile(path);
    return text.rfind("items=", 0) == 0 ? std::atoi(text.c_str() + 6) : -1;
  }
  static void SetCount(const std::string& path, int n) {
    sys::testing::WriteFile(path, "items=" + std::to_string(n), 0600);
  }

  securityRunner Runner() {
    return [this](const Context&, const std::vector<std::string>& args) {
      toolRun r;
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      calls.push_back(joined);
      bool known =
          args.size() == 4 && std::find(paths.begin(), paths.end(), args[3]) != paths.end();
      if (args[0] == "list-keychains") {
        for (const auto& path : paths) r.out += "    \"" + path + "\"\n";
        for (const auto& line : extra) r.out += line + "\n";
      } else if (args[0] == "default-keychain") {
        std::string d =
            default_keychain.empty() && !paths.empty() ? paths.front() : default_keychain;
        if (!d.empty()) r.out = "    \"" + d + "\"\n";
      } else if (known && Count(args[3]) >= 0) {
        int n = Count(args[3]);
        if (args[0] == "find-generic-password") {
          if (n == 0) {
            r.exit = kNotFoundExit;
            r.err = std::string(kNotFoundText) + "\n";
          }
        } else if (fail_delete || n == 0) {
          r.exit = 1;
        } else {
          // In place, as a keychain rewrites its file.
          SetCount(args[3], n - 1);
        }
      } else {
        r.exit = 1;
      }
      return r;
    };
  }
};

// A home with "config/quinda" and "cache/quinda" roots (not created) and a
// keychain folder.
class fixtureHome {
 public:
  fixtureHome() {
    ::mkdir((dir_ / "config").c_str(), 0700);
    ::mkdir((dir_ / "cache").c_str(), 0700);
    ::mkdir((dir_ / "keychains").c_str(), 0700);
  }
  std::string Config() const { return dir_ / "config/quinda"; }
  std::string Cache() const { return dir_ / "cache/quinda"; }
  std::string Home() const { return dir_.Path(); }
  std::string Path(const std::string& rel) const { return dir_ / rel; }
  void Dir(const std::string& rel, mode_t mode = 0700) const { ::mkdir(Path(rel).c_str(), mode); }
  void Write(const std::string& rel, const std::string& bytes, mode_t mode = 0600) const {
    sys::testing::WriteFile(Path(rel), bytes, mode);
  }
  // A keychain file with n items of the service.
  std::string Keychain(fakeKeychains& k, const std::string& name, int n) const {
    std::string path = Path("keychains/" + name);
    fakeKeychains::SetCount(path, n);
    if (std::find(k.paths.begin(), k.paths.end(), path) == k.paths.end()) k.paths.push_back(path);
    return path;
  }
  Options ServiceOptions(fakeKeychains& k) const {
    Options o;
    o.ConfigRoot = Config();
    o.CacheRoot = Cache();
    o.ConnectionValidate = [](std::string_view bytes) -> Status {
      if (bytes.find("quinda.mcp-config") == std::string_view::npos) return Fail("invalid");
      return {};
    };
    o.CredentialInspector = [&k](const Context& ctx) { return inspectKeychains(ctx, k.Runner()); };
    o.InstallInspector = [](const Context&) {
      return Installation{"unsupported", "manual_installation"};
    };
    return o;
  }

 private:
  testsupport::TempDir dir_{"quinda-uninstall"};
};

inline const char* kValidConfig =
    R"({"schema_version":"quinda.config.v1","profiles":{"a":{"policy":"admin",)"
    R"("auth_type":"api-token","username":"u"}}})";
inline const char* kValidConnection = R"({"schema_version":"quinda.mcp-config.v2"})";

}  // namespace quinda::uninstall::testing
