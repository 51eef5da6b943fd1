// Test support of the api commands: a session opener that records each
// selection and hands out a client over the fake Bitbucket sender, and an App
// whose root carries the api group.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/api/commands.hpp"
#include "internal/app/app_testing.hpp"
#include "internal/app/shell/command_help.hpp"
#include "internal/cli/execute.hpp"
#include "internal/httpx/request.hpp"
#include "tests/support/client.hpp"
#include "tests/support/fake_sender.hpp"
#include "tests/support/sleeper.hpp"

namespace quinda::app::testing {

// One selection the fake opener was asked for.
struct openedSession {
  contextx::Options Options;
  bool repositoryRequired = false;
  bool write = false;
  sessionOptions options;
};

// Opens sessions over the stand-in. The repository of a repository-required
// selection is taken as asked for (as a selection of that repository would
// give) unless repositoryOverride is set. Selection warnings are written to
// the App's error stream as the production opener writes them.
struct fakeSessions {
  App* app = nullptr;
  testsupport::FakeSender* bitbucket = nullptr;
  std::string policy = "admin";
  std::string repositoryOverride;
  std::vector<std::string> warnings;
  Error failure;
  std::vector<openedSession> opened;
  testsupport::RecordingSleeper sleeper;

  sessionOpener Opener() {
    return [this](const Context&, const contextx::Options& selection, bool repositoryRequired,
                  bool write, const sessionOptions& loading) -> Result<Session> {
      opened.push_back({selection, repositoryRequired, write, loading});
      const openedSession& req = opened.back();
      if (failure) return Fail(failure);
      Session s;
      s.Context.profile = req.Options.Profile.empty() ? "work" : req.Options.Profile;
      s.Context.sources["profile"] = req.Options.Profile.empty() ? "active_profile" : "flag";
      std::string repo = req.Options.Repository;
      if (req.repositoryRequired && !repositoryOverride.empty()) repo = repositoryOverride;
      if (!repo.empty()) {
        s.Context.repository = repo;
        s.Context.sources["repository"] = "flag";
      }
      if (req.repositoryRequired) {
        s.Context.repository_uuid = "{11111111-2222-3333-4444-555555555555}";
        s.Context.sources["repository_uuid"] = "bitbucket_verified";
      }
      s.Profile.AuthType = "access-token";
      s.Profile.Policy = policy;
      s.Client = testsupport::ClientOver(*bitbucket, bitbucket::kCredentialAccessToken, &sleeper);
      s.selectionWarnings = warnings;
      if (app != nullptr) writeSelectionWarnings(*app, s.selectionWarnings);
      return s;
    };
  }
};

// An App on in-memory streams whose root carries the api group.
struct apiHarness {
  TestApp t;
  testsupport::FakeSender bitbucket;
  fakeSessions sessions;

  apiHarness() {
    sessions.app = t.app.get();
    sessions.bitbucket = &bitbucket;
  }

  Status Run(std::vector<std::string> args) {
    std::unique_ptr<cli::Command> root = t.app->Root();
    // Replaces the root's own group, which opens real sessions.
    root->AddCommand(apiCommand(*t.app, apiDependencies{sessions.Opener()}));
    // The root's own assembly marks groups and wraps validators; do the same
    // for the group added after it.
    cli::Walk(*root->Child("api"), [](cli::Command& cmd) {
      if (!cmd.Runnable()) {
        cmd.SetAnnotation(kHelpGroup, "true");
        cmd.SetRun([](cli::Command& c, const std::vector<std::string>&) { return c.PrintHelp(); });
      }
    });
    return cli::Execute(*root, std::move(args), Context::Background());
  }
  void SetInput(std::string data) { t.app->In = std::make_shared<StringInput>(std::move(data)); }
  const std::string& Out() const { return t.out->str(); }
  const std::string& Err() const { return t.err->str(); }
};

}  // namespace quinda::app::testing
