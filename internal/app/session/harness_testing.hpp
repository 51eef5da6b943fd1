// The base of the command tests of the groups that open sessions (api, pr,
// pipeline): an App on in-memory streams, the fake Bitbucket sender, the
// recording opener over it, and what the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/app/app_testing.hpp"
#include "internal/app/session/opener_testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "tests/support/fake_sender.hpp"

namespace quinda::app::testing {

struct sessionHarness {
  TestApp t;
  testsupport::FakeSender bitbucket;
  fakeSessions sessions;

  sessionHarness() {
    sessions.app = t.app.get();
    sessions.bitbucket = &bitbucket;
  }

  // The data of the envelope on standard output, compact.
  std::string Data() const {
    auto v = json::Parse(t.out->str());
    if (!v) return "<not JSON>" + t.out->str();
    const json::Value* d = v->Find("data");
    return d ? json::Write(*d) : "<absent>";
  }
  // A session of ws/repo as the repository commands open it.
  Session OpenSession() {
    auto s = sessions.Opener()(Context::Background(), {"", "ws/repo", ""}, true, false, {});
    EXPECT_TRUE(s);
    return s ? *s : Session{};
  }
  const std::string& Out() const { return t.out->str(); }
  const std::string& Err() const { return t.err->str(); }
};

}  // namespace quinda::app::testing
