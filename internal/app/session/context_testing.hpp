// Test support for the login-choice and context commands: the fake Bitbucket
// sender with the reads these commands make, and sessions over it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app_testing.hpp"
#include "internal/app/session/session.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/config/runtime.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/client.hpp"
#include "tests/support/fake_sender.hpp"
#include "tests/support/ids.hpp"
#include "tests/support/runtime.hpp"

namespace quinda::app::testing {

using testsupport::kOtherRepoUUID;
using testsupport::kRepoUUID;
inline constexpr const char* kWorkspace = testsupport::kWorkspaceUUID;
inline constexpr const char* kProject = testsupport::kProjectUUID;

// The fake Bitbucket sender with the two reads the login and context checks
// make, and clients over it.
class FakeBitbucket : public testsupport::FakeSender {
 public:
  std::shared_ptr<bitbucket::Client> Client(std::string type = "oauth") {
    return testsupport::ClientOver(*this, std::move(type));
  }

  // The repository read with its ancestry.
  void Repository(const std::string& repo, const std::string& uuid,
                  const std::string& workspace = kWorkspace,
                  const std::string& project = kProject) {
    OnJSON("GET", "/2.0/repositories/" + repo,
           "{\"uuid\":\"" + uuid + "\",\"full_name\":\"" + repo + "\",\"workspace\":{\"uuid\":\"" +
               workspace + "\"},\"project\":{\"uuid\":\"" + project + "\"}}");
  }
  void User(const std::string& uuid, const std::string& name = "Alice") {
    OnJSON("GET", "/2.0/user", "{\"uuid\":\"" + uuid + "\",\"display_name\":\"" + name + "\"}");
  }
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
