// Test support of the saved-connection commands: an App on in-memory streams
// whose root carries an `mcp` group of `config`, `show` and `edit` over
// in-memory logins, a recording session opener, the fake Bitbucket sender
// and a temporary configuration folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/app_testing.hpp"
#include "internal/app/mcp/connections/edit.hpp"
#include "internal/app/mcp/connections/setup.hpp"
#include "internal/app/mcp/connections/show.hpp"
#include "internal/cli/execute.hpp"
#include "internal/config/testing.hpp"
#include "tests/support/client.hpp"
#include "tests/support/fake_sender.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app::testing {

// RepositoryAnswer builds both its request path and its full_name from this, so a selection must
// use this spelling to get that answer.
inline constexpr const char* kConnRepo = "acme/widgets";

// Run builds new dependency objects for each command, but their callbacks capture the fixture.
// Counters, recordings and scripted answers therefore carry over from one Run to the next within a
// test.
class connectionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the setenv below replaces it. A variable that was set but empty
    // is kept as an empty string, not as unset.
    if (const char* x = ::getenv("XDG_CONFIG_HOME")) savedXDG = x;
    ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    // The policy matters to the view: viewConnection passes each configured action through the
    // login's policy to get the effective ones.
    config::ProfileV2 work = config::testing::APITokenProfile();
    work.Policy = "automation";
    logins = testsupport::V2Config({{"work", work}}, "work");
  }
  // Setting an empty value would not undo SetUp when the variable was absent before, hence the two
  // branches.
  void TearDown() override {
    if (savedXDG) {
      ::setenv("XDG_CONFIG_HOME", savedXDG->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // Only composes the path; the folder itself is not created here.
  std::string ConfigFolder() const { return dir.Path() + "/quinda"; }
  // A failed read and an empty file both give "", so a test cannot tell them apart with this.
  static std::string ReadOrEmpty(const std::string& path) {
    auto body = config::ReadConnectionFile(path);
    return body ? *body : "";
  }
  std::string Named(const std::string& name) const {
    return ConfigFolder() + "/mcp/" + name + ".json";
  }

  // The opener: the login of the selection from the in-memory logins, its
  // credential from the keychain, a client over the fake Bitbucket.
  sessionOpener Opener() {
    // The callback reads logins, credentialSource and bitbucket when it is called, so a test may
    // change them after the dependencies are built.
    return [this](const Context&, const contextx::Options& sel, bool repositoryRequired, bool,
                  const sessionOptions& o) -> Result<Session> {
      // Both recordings come before any check, so a refused open is recorded too, and opened[i]
      // and recovering[i] belong to the same call.
      opened.push_back(sel);
      recovering.push_back(o.recoverTransitions);
      const std::string name = sel.Profile.empty() ? logins.ActiveProfile : sel.Profile;
      auto v1 = logins.Profiles.find(name);
      if (v1 == logins.Profiles.end()) return Fail("no such login");
      Session s;
      s.Context.profile = name;
      s.Context.sources["profile"] = "flag";
      s.Profile = v1->second;
      s.ProfileV2 = logins.V2Profile(name);
      // The check runs before the client exists, so a rejected login sends no request. A login
      // without a version 2 record skips it.
      if (s.ProfileV2 && o.checkProfile) {
        if (Status st = o.checkProfile(*s.ProfileV2); !st) return Fail(st.error());
      }
      s.CredentialSource = credentialSource;
      s.Client = testsupport::ClientOver(bitbucket, bitbucket::kCredentialAPIToken);
      // Only a session that requires a repository asks for its UUID; the answered UUID, not one
      // from the selection, goes into the session.
      if (repositoryRequired) {
        auto uuid = s.Client->VerifyRepository(Context::Background(), sel.Repository, "");
        if (!uuid) return Fail(uuid.error());
        s.Context.repository = sel.Repository;
        s.Context.repository_uuid = *uuid;
        s.Context.sources["repository_uuid"] = "bitbucket_verified";
      }
      return s;
    };
  }
  // The uuid is pasted into the JSON unescaped, so it must not hold quotes or backslashes. Passing
  // another value lets a test make the verified repository differ.
  void RepositoryAnswer(const std::string& uuid = config::testing::kRepoUUID) {
    bitbucket.AllowJSON("GET", std::string("/2.0/repositories/") + kConnRepo,
                        R"({"uuid":")" + uuid + R"(","full_name":")" + kConnRepo +
                            R"(","workspace":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000001}"},)" +
                            R"("project":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000002}"}})");
  }

  connectionSetupDependencies SetupDeps() {
    connectionSetupDependencies d;
    // Loads by `mcp config` neither count in loads nor see loadFailure or afterFirstLoad.
    d.load = [this]() -> Result<config::RuntimeConfig> { return logins; };
    d.session = Opener();
    d.repositoryAccounts = [this] { return remembered; };
    d.labels = [] { return Result<config::AccountLabels>(config::AccountLabels{}); };
    d.configPath = [this]() -> Result<std::string> { return ConfigFolder() + "/config.json"; };
    d.executable = [] { return std::optional<std::string>("/usr/local/bin/quinda"); };
    return d;
  }
  connectionCommandDependencies CommandDeps() {
    connectionCommandDependencies d;
    d.load = [this]() -> Result<config::RuntimeConfig> {
      // Counted before the failure test, so failing loads count too. With afterFirstLoad set, load
      // 1 returns logins and load 2 and later ones return the replacement; loadFailure takes
      // precedence over both.
      ++loads;
      if (loadFailure) return Fail(loadFailure);
      if (afterFirstLoad && loads > 1) return *afterFirstLoad;
      return logins;
    };
    d.read = [](const std::string& path) { return config::ReadConnectionFile(path); };
    d.replace = [this](const Context& ctx, const std::string& path, std::string_view digest,
                       std::string_view body, const config::ConnectionCheck& check) {
      // The count includes replacements that then fail. The hook runs once the digest and body are
      // already chosen, so a test can change the file in between and exercise the digest check.
      ++replaces;
      if (beforeReplace) beforeReplace();
      return config::ReplaceConnectionFile(ctx, path, digest, body, check);
    };
    d.session = Opener();
    d.choose = [this](const std::string&, const std::vector<promptChoice>& choices,
                      const std::string& def) -> Result<std::string> {
      // The offer is recorded even when the prompt is then canceled, which is what an unset answer
      // means. A set answer is returned without checking that it was among the choices.
      offered = choices;
      offeredDefault = def;
      if (!answer) return Fail(promptCanceled());
      return *answer;
    };
    d.confirm = [this](const std::string& action, bool yes) { return t.app->confirm(action, yes); };
    d.labels = [] { return Result<config::AccountLabels>(config::AccountLabels{}); };
    d.configFolder = [this]() -> Result<std::string> { return ConfigFolder(); };
    return d;
  }

  // Runs args, with --output outputMode when one is set.
  Status Run(std::vector<std::string> args) {
    // The flag goes after the test's own arguments, so a test that sets outputMode should not pass
    // --output itself.
    if (!outputMode.empty()) {
      args.push_back("--output");
      args.push_back(outputMode);
    }
    // The command tree is new for each run, while the App and its streams are the same ones
    // throughout the test.
    std::unique_ptr<cli::Command> root = t.app->Root();
    auto group = std::make_unique<cli::Command>("mcp");
    group->AddCommand(mcpConfigCommand(*t.app, SetupDeps()));
    group->AddCommand(mcpShowCommand(*t.app, CommandDeps()));
    group->AddCommand(mcpEditCommand(*t.app, CommandDeps()));
    AddTestGroup(*root, std::move(group));
    return cli::Execute(*root, std::move(args), Context::Background());
  }
  const std::string& Out() const { return t.out->str(); }
  const std::string& Err() const { return t.err->str(); }

  testsupport::TempDir dir{"quinda-mcp-conn"};
  std::optional<std::string> savedXDG;
  TestApp t;
  std::string outputMode;
  testsupport::FakeSender bitbucket;
  config::RuntimeConfig logins;
  config::RepositoryAccountsLoad remembered{config::EmptyRepositoryAccounts(), Error()};
  std::string credentialSource = "credential_vault";
  std::vector<contextx::Options> opened;
  // Whether each session opened may recover pending credential transitions.
  std::vector<bool> recovering;
  // The edit side.
  Error loadFailure;
  std::optional<config::RuntimeConfig> afterFirstLoad;
  std::function<void()> beforeReplace;
  std::optional<std::string> answer;
  std::vector<promptChoice> offered;
  std::string offeredDefault;
  int loads = 0;
  int replaces = 0;
};

}  // namespace quinda::app::testing
