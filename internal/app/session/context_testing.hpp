// Test support for the login-choice and context commands: an in-process
// Bitbucket that answers fixed routes, sessions over it, and configuration
// documents in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/app/app_testing.hpp"
#include "internal/app/session/session.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/config/runtime.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app::testing {

inline constexpr const char* kRepoUUID = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
inline constexpr const char* kOtherRepoUUID = "{aaaaaaaa-bbbb-cccc-dddd-ffffffffffff}";
inline constexpr const char* kWorkspace = "{aaaaaaaa-0000-0000-0000-000000000001}";
inline constexpr const char* kProject = "{aaaaaaaa-0000-0000-0000-000000000002}";

class BearerCredential final : public bitbucket::Credential {
 public:
  explicit BearerCredential(std::string type) : type_(std::move(type)) {}
  std::string Type() const override { return type_; }
  Status Apply(httpx::Request& request) const override {
    request.headers.Set("Authorization", "Bearer test-token");
    return {};
  }

 private:
  std::string type_;
};

// Answers "METHOD /path" routes; anything else is a 404. A hook may run
// before each answer (a test changes the configuration there).
class FakeBitbucket {
 public:
  void Route(const std::string& method_path, int status, std::string body) {
    std::lock_guard l(mu_);
    routes_[method_path] = {status, std::move(body)};
  }
  std::vector<std::string> Seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::function<void(const std::string& method_path)> before;

  bitbucket::Sender Sender() {
    return [this](const Context&, const httpx::Request& req) -> Result<httpx::Response> {
      std::string path = req.url;
      const std::string origin = "https://api.bitbucket.org";
      if (path.rfind(origin, 0) == 0) path = path.substr(origin.size());
      if (auto q = path.find('?'); q != std::string::npos) path = path.substr(0, q);
      std::string key = req.method + " " + path;
      if (before) before(key);
      httpx::Response resp;
      std::lock_guard l(mu_);
      seen_.push_back(key);
      auto it = routes_.find(key);
      if (it == routes_.end()) {
        resp.status = 404;
        resp.body = "{}";
      } else {
        resp.status = it->second.first;
        resp.body = it->second.second;
      }
      resp.headers.Set("Content-Type", "application/json");
      return resp;
    };
  }

  std::shared_ptr<bitbucket::Client> Client(std::string type = "oauth") {
    bitbucket::ClientOptions opts;
    opts.send = Sender();
    return bitbucket::Client::New("test", std::make_shared<BearerCredential>(type), opts);
  }

  // The repository read with its ancestry.
  void Repository(const std::string& repo, const std::string& uuid,
                  const std::string& workspace = kWorkspace,
                  const std::string& project = kProject) {
    Route("GET /2.0/repositories/" + repo, 200,
          "{\"uuid\":\"" + uuid + "\",\"full_name\":\"" + repo + "\",\"workspace\":{\"uuid\":\"" +
              workspace + "\"},\"project\":{\"uuid\":\"" + project + "\"}}");
  }
  void User(const std::string& uuid, const std::string& name = "Alice") {
    Route("GET /2.0/user", 200, "{\"uuid\":\"" + uuid + "\",\"display_name\":\"" + name + "\"}");
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> seen_;
};

// A session of login name over the fake.
inline Session SessionFor(FakeBitbucket& fake, const config::RuntimeConfig& rc,
                          const std::string& name) {
  Session s;
  s.Context.profile = name;
  s.Context.sources["profile"] = "flag";
  auto v1 = rc.Profiles.find(name);
  if (v1 != rc.Profiles.end()) s.Profile = v1->second;
  s.ProfileV2 = rc.V2Profile(name);
  s.Client = fake.Client(s.Profile.AuthType.empty() ? "oauth" : s.Profile.AuthType);
  s.CredentialSource = "keychain";
  return s;
}

// A version 2 runtime configuration of the given logins.
inline config::RuntimeConfig V2Config(std::map<std::string, config::ProfileV2> profiles,
                                      std::string active = "") {
  config::ConfigV2 c = config::DefaultV2();
  c.ActiveProfile = std::move(active);
  c.Profiles = std::move(profiles);
  return config::runtimeFromV2(c);
}

// Sets the output mode of an App whose tree root has been built, as flag
// parsing would before a command runs.
inline void UseMode(App& app, cli::Command& root, const std::string& mode) {
  app.OutputMode = mode;
  if (root.PersistentPreRun()) (void)root.PersistentPreRun()(root, {});
}

// The data member of an envelope written to out.
inline json::Value EnvelopeData(const std::string& out) {
  auto v = json::Parse(out);
  EXPECT_TRUE(v) << out;
  if (!v) return {};
  const json::Value* d = v->Find("data");
  return d ? *d : json::Value();
}
inline json::Value EnvelopeMember(const std::string& out, const std::string& key) {
  auto v = json::Parse(out);
  if (!v) return {};
  const json::Value* d = v->Find(key);
  return d ? *d : json::Value();
}

}  // namespace quinda::app::testing
