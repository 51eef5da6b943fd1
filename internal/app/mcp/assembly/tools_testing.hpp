// Test support of the agent tools: a version 1 connection over the pr
// harness's session and the fake Bitbucket sender, called in process.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/app/mcp/assembly/server.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/pr/testing.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/testing.hpp"

namespace quinda::app {

using testing::kDestinationHash;
using testing::kPR42;
using testing::kPRRepoUUID;
using testing::kRangeDiff;
using testing::kSourceHash;
using testing::PullRequestJSON;
using testsupport::JSONAnswer;

// The connection server of a version 1 serve (buildMCPConnectionServer)
// without its start-up check: every call runs on a copy of startup.
inline std::unique_ptr<mcp::Server> buildMCPServer(App& app, const Session& startup,
                                                   const mcpConfig& cfg) {
  auto conn = std::make_shared<mcpConnection>();
  conn->session = cloneMCPSession(startup);
  return buildMCPConnectionServer(app, conn, cfg);
}

// The review snapshot of pull request 42 at source..kDestinationHash.
inline std::string SnapshotJSON(const std::string& source = kSourceHash) {
  return std::string(R"({"schema_version":"quinda.review-snapshot.v1","repository_uuid":")") +
         kPRRepoUUID + R"(","pull_request_id":42,"source_hash":")" + source +
         R"(","destination_hash":")" + kDestinationHash + R"("})";
}

// A version 2 connection "work" over login, in the given access mode; mode
// "repository" stores ws/repo with repository_uuid.
inline mcpConfigV2 V2Connection(const config::ProfileV2& login, std::string mode,
                                std::string repository_uuid, std::vector<std::string> tools = {}) {
  mcpConfigV2 c;
  c.schema_version = std::string(kMCPConfigV2Schema);
  c.profile = "work";
  c.access_mode = std::move(mode);
  c.identity = profileMCPIdentity(login);
  if (c.access_mode == "repository") {
    c.repository = "ws/repo";
    c.repository_uuid = std::move(repository_uuid);
  }
  c.enabled_tools = std::move(tools);
  return c;
}

// The structured content of one tools/call on server, and whether it is an
// error result; its one text item must hold the same JSON.
inline json::Value CallTool(mcp::Server& server, const std::string& name, const std::string& args,
                            bool* isError = nullptr) {
  mcp::testing::Session s(server);
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + args + "}}");
  json::Value reply = s.NextJSON();
  const json::Value* result = reply.Find("result");
  if (result == nullptr) return json::Value::String("<no result> " + json::Write(reply));
  if (isError) *isError = result->Find("isError") && result->Find("isError")->AsBool();
  const json::Value* sc = result->Find("structuredContent");
  if (sc == nullptr) return json::Value::Null();
  EXPECT_EQ(result->Find("content")->Items()[0].Find("text")->Str(), json::Write(*sc));
  return *sc;
}

// A version 1 connection over the harness's session, called in process.
class mcpToolsTest : public ::testing::Test {
 protected:
  testing::prHarness h_;
  Session session_ = h_.OpenSession();

  mcpConfig Config(std::vector<std::string> tools = {}) {
    mcpConfig c;
    c.schema_version = std::string(kMCPConfigV1Schema);
    c.profile = session_.Context.profile;
    c.repository = "ws/repo";
    c.repository_uuid = kPRRepoUUID;
    c.enabled_tools = std::move(tools);
    return c;
  }
  // The structured content of one call, and whether it is an error result.
  json::Value Call(const std::string& name, const std::string& args, bool* isError = nullptr,
                   const mcpConfig* cfg = nullptr) {
    auto server = buildMCPServer(*h_.t.app, session_, cfg ? *cfg : Config());
    return CallTool(*server, name, args, isError);
  }
  // The repository check every write sends first.
  void AllowRepository() {
    h_.bitbucket.Allow("GET", "/2.0/repositories/ws/repo",
                       JSONAnswer(std::string(R"({"uuid":")") + kPRRepoUUID + "\"}"));
  }
  json::Value Write(const std::string& tool, const std::string& args, bool* isError,
                    mcpConfig cfg) {
    return Call(tool, args, isError, &cfg);
  }
  // The requests that were not reads.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const std::string& seen : h_.bitbucket.Seen()) {
      if (!seen.starts_with("GET ")) out.push_back(seen);
    }
    return out;
  }
  static std::string Code(const json::Value& v) {
    const json::Value* c = v.Find("code");
    return c ? std::string(c->Str()) : "<no code> " + json::Write(v);
  }
  static std::string Data(const json::Value& v, const std::string& key) {
    const json::Value* d = v.Find("data");
    const json::Value* m = d ? d->Find(key) : nullptr;
    return m ? json::Write(*m) : "<absent>";
  }
};

}  // namespace quinda::app
