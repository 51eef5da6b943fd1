// Test support: a machine root with the launchers' fake sudo, osascript and
// maintenance helper (one program, quinda_fake_maintenance_tool, whose path
// the test binary names) and code-signing tools that accept the helper, and
// a platform over it whose launches, machine status and readiness are the
// real ones, while inspection, staging and launcher activity (which would
// see every process of the machine) are the test's.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "internal/macupdate/client.hpp"
#include "internal/macupdate/testing.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::macupdate::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A status record as the helper writes it (status frame payload and status.json).
inline std::string statusJSON(const std::string& state, const std::string& op,
                              const std::string& target, const std::string& installed,
                              const std::string& next, const std::string& reason) {
  auto opt = [](const std::string& v) { return v.empty() ? std::string("null") : "\"" + v + "\""; };
  return R"({"schema_version":"quinda.maintenance-status.v1","state":")" + state +
         R"(","operation_id":)" + opt(op) + R"(,"target_version":)" + opt(target) +
         R"(,"installed_version":)" + opt(installed) + R"(,"next_action":")" + next +
         R"(","reason":")" + reason + "\"}";
}

class FakeMachine {
 public:
  // tool: the fake tool program's path.
  explicit FakeMachine(const std::string& tool) {
    root_.File(std::string(macnative::kHelperPath), slurp(tool), 0755);
    root_.Dir("/fakebin", 0755);
    for (const char* name : {"sudo", "osascript"}) {
      (void)::symlink(tool.c_str(), root_.Real(std::string("/fakebin/") + name).c_str());
    }
    root_.File("/fakebin/codesign", "#!/bin/sh\nexit 0\n", 0755);
    root_.File("/fakebin/lipo", "#!/bin/sh\necho 'x86_64 arm64'\n", 0755);
    root_.File("/console", "", 0600);
    root_.Chown("/console", 501);
    root_.Dir("/Library/Application Support/Quinda/maintenance", 0755);
    launch_.root = root_.Path();
    launch_.sudo = root_.Real("/fakebin/sudo");
    launch_.osascript = root_.Real("/fakebin/osascript");
    launch_.console = root_.Real("/console");
    launch_.verify.tools.codesign = root_.Real("/fakebin/codesign");
    launch_.verify.tools.lipo = root_.Real("/fakebin/lipo");
    launch_.real_uid = [] { return uid_t{501}; };
    launch_.env = httpx::FixedEnvironment({});
    Conf({});
  }

  // The fakes' answers (key=value lines of fake.conf).
  void Conf(std::map<std::string, std::string> values) const {
    values.emplace("helper", launch_.HelperPath());
    std::string text;
    for (const auto& [k, v] : values) text += k + "=" + v + "\n";
    root_.File("/fakebin/fake.conf", text, 0644);
    root_.File("/Library/Application Support/Quinda/fake.conf", text, 0644);
  }
  // The helper answers with this status frame.
  void Answer(const std::string& payload) const {
    Conf({{"helper_mode", "status"}, {"status_payload", payload}});
  }
  // The machine status file the helper keeps; empty removes it.
  void MachineFile(const std::string& payload) const {
    const std::string path = "/Library/Application Support/Quinda/maintenance/status.json";
    if (payload.empty()) {
      root_.Remove(path);
    } else {
      root_.File(path, payload, 0644);
    }
  }
  // What the helper received, frames back to back.
  std::string Frames() const {
    return slurp(root_.Real("/Library/Application Support/Quinda/request.frames"));
  }
  std::string SudoLog() const { return slurp(root_.Real("/fakebin/sudo.log")); }
  void ClearLogs() const {
    root_.Remove("/Library/Application Support/Quinda/request.frames");
    root_.Remove("/fakebin/sudo.log");
  }

  macnative::LaunchSettings& Launch() { return launch_; }

  // The platform over this machine. The installed release inspects as
  // `installed` (verified) unless inspect is replaced; Stage writes a package
  // matching the request.
  std::shared_ptr<FakePlatform> Platform(bool agent) {
    PlatformSettings s;
    s.agent = agent;
    s.launch = launch_;
    auto real = std::shared_ptr<platformOps>(NewPlatform(s));
    auto fake = std::make_shared<FakePlatform>();
    fake->launch = [real](const Context& ctx, const macnative::DiagnosticsWriter& err,
                          const macnative::StartCallback& started,
                          const maintenance::Request& request) {
      return real->Launch(ctx, err, started, request);
    };
    fake->machine = [real](std::string_view op) { return real->MachineStatus(op); };
    fake->ready = [real](const Context& ctx) { return real->Ready(ctx); };
    fake->inspect = [this](const Context&) -> Result<macnative::Installed> {
      return macnative::Installed{installed, std::string(64, 'c'), true};
    };
    fake->stage = [](const Context&, const std::string& staging,
                     const maintenance::Request& r) -> Result<macnative::Package> {
      std::ofstream(staging + "/package.pkg") << "pkg";
      return macnative::Package{r.version, r.sha256, r.size, std::string(64, 'd'),
                                staging + "/package.pkg"};
    };
    return fake;
  }

  std::string installed = "1.3.0";

 private:
  quinda::testing::TestRoot root_;
  macnative::LaunchSettings launch_;
};

}  // namespace quinda::macupdate::testing
