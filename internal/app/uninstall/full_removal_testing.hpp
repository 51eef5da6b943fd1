// Test support: the user's side of a full uninstall (a home with a
// configuration document and one keychain item, an in-process uninstall
// command, its dependencies with the user's cleanup) for tests that bring
// their own machine side through `deps_.removal`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/app/app_testing.hpp"
#include "internal/app/uninstall/group.hpp"
#include "internal/cli/execute.hpp"
#include "internal/json/parse.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/uninstall/testing.hpp"

namespace quinda::app::testing {

class fullRemovalFixture : public ::testing::Test {
 protected:
  // Fills everything but deps_.removal.
  void setUpUserSide() {
    home_.Dir("config/quinda");
    home_.Write("config/quinda/config.json", uninstall::testing::kValidConfig);
    keychain_ = home_.Keychain(keys_, "login.keychain", 1);
    t_.app->usageDirectory = home_.Config();
    auto service = std::make_shared<const uninstall::Service>(home_.ServiceOptions(keys_));
    deps_.uid = [] { return uid_t{501}; };
    deps_.service = [service] { return service; };
    deps_.confirm = [](const Context&, const std::string&, const std::string&) { return Status{}; };
    deps_.cleanup = [this] {
      cleanupRuntime r;
      r.processes = [this](const Context&) { return processes_; };
      r.update = [this](const Context&) -> Result<std::unique_ptr<cleanupUpdateGuard>> {
        if (!allow_update_guard_) return Fail("no guard in this test");
        return std::unique_ptr<cleanupUpdateGuard>(std::make_unique<noUpdateGuard>());
      };
      r.credentials = [this](const Context& c, const std::vector<uninstall::CredentialStore>& s) {
        return uninstall::removeCredentials(c, s, keys_.Runner(), 10000);
      };
      return r;
    };
  }
  Status exec(std::vector<std::string> args) {
    root_cmd_ = t_.app->Root();
    AddTestGroup(*root_cmd_, uninstallCommand(*t_.app, deps_));
    return cli::Execute(*root_cmd_, args, Context::Background());
  }

  // Runs `uninstall --yes -o json` and checks that it reports everything
  // removed and that the user's data is gone.
  void expectFullRemoval() {
    ASSERT_TRUE(exec({"uninstall", "--yes", "-o", "json"})) << t_.err->str();
    auto env = json::Parse(t_.out->str());
    ASSERT_TRUE(env) << t_.out->str();
    EXPECT_EQ(env->Find("command")->Str(), "uninstall.remove");
    const json::Value* data = env->Find("data");
    EXPECT_EQ(data->Find("state")->Str(), "removed");
    EXPECT_EQ(data->Find("installation")->Find("state")->Str(), "removed");
    EXPECT_EQ(data->Find("user")->Find("state")->Str(), "complete");
    EXPECT_FALSE(sys::Lstat(home_.Config()));
    EXPECT_EQ(uninstall::testing::fakeKeychains::Count(keychain_), 0);
  }

  // An update guard with nothing to hold: no update of this user runs.
  struct noUpdateGuard final : cleanupUpdateGuard {
    void Close() override {}
    std::vector<usage::CreatedPath> CreatedPaths() const override { return {}; }
    Status Validate(const Context&) override { return {}; }
  };

  uninstall::testing::fixtureHome home_;
  uninstall::testing::fakeKeychains keys_;
  std::string keychain_;
  TestApp t_;
  std::unique_ptr<cli::Command> root_cmd_;
  uninstallDependencies deps_;
  Status processes_;
  // The update cleanup guard fails unless set, so a test shows which runs
  // reach it.
  bool allow_update_guard_ = false;
};

}  // namespace quinda::app::testing
