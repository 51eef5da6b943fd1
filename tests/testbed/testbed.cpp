/*
 * Brings up the servers and folders a test needs, then runs programs against them. Start builds
 * everything in dependency order, and Run lays the caller's changes over BaseEnvironment before
 * handing a RunSpec to RunProgram.
 */
#include "tests/testbed/testbed.hpp"

#include <sys/stat.h>

namespace quinda::testbed {

// The fake starts first because the proxy needs its port. On an early return the destructor stops
// whatever had started. The home folder precedes its subfolders in the list, as mkdir creates no
// parents.
Result<std::unique_ptr<TestBed>> TestBed::Start() {
  std::unique_ptr<TestBed> b(new TestBed());
  auto fake = FakeBitbucket::Start();
  if (!fake) return Fail(fake.error());
  b->fake_ = std::move(*fake);
  auto proxy = ConnectProxy::Start(b->fake_->Port());
  if (!proxy) return Fail(proxy.error());
  b->proxy_ = std::move(*proxy);
  b->home_ = b->dir_.Sub("home");
  b->config_home_ = b->home_ + "/.config";
  b->cache_home_ = b->home_ + "/.cache";
  for (const auto& d : {b->home_, b->config_home_, b->cache_home_}) {
    if (mkdir(d.c_str(), 0700) != 0) return Fail("mkdir " + d);
  }
  return b;
}

TestBed::~TestBed() {
  if (proxy_) proxy_->Stop();
  if (fake_) fake_->Stop();
}

// Dereferences both servers, so it needs a bed that Start returned successfully.
std::map<std::string, std::string> TestBed::BaseEnvironment() const {
  return {
      {"HOME", home_},
      {"XDG_CONFIG_HOME", config_home_},
      {"XDG_CACHE_HOME", cache_home_},
      {"HTTPS_PROXY", proxy_->Url()},
      {"SSL_CERT_FILE", fake_->CaFile()},
      {"PATH", "/usr/bin:/bin"},
  };
}

RunResult TestBed::Run(const std::string& program, std::vector<std::string> args,
                       const std::map<std::string, std::optional<std::string>>& env,
                       std::string stdin_data, std::chrono::milliseconds timeout) {
  RunSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = BaseEnvironment();
  // An empty string still sets the variable; only nullopt erases it.
  for (const auto& [k, v] : env) {
    if (v) {
      spec.env[k] = *v;
    } else {
      spec.env.erase(k);
    }
  }
  spec.stdin_data = std::move(stdin_data);
  // The child changes folder before execve, so a relative program path is resolved from the home
  // folder.
  spec.cwd = home_;
  spec.timeout = timeout;
  return RunProgram(spec);
}

}  // namespace quinda::testbed
