// Test support shared by the command groups: a session opener that records
// each selection and hands out a client over the fake Bitbucket sender.
#pragma once

#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/session/session.hpp"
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

}  // namespace quinda::app::testing
