// The agent server stopped by its host, or left by it, in the middle of a
// call, for every tool of the tool table, against the fake Bitbucket: at
// SIGTERM every call in flight is answered before the server exits (a write
// whose request has left as outcome unknown, a read as interrupted); at the
// end of its input the reads in flight end at once, and a write gets a short
// grace, after which it is abandoned with its outcome on standard error.
// Every answer is checked against the output schema the tool lists.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/schema.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/spawn.hpp"

// A namespace of its own: the unity build puts the other end-to-end tests
// of the agent server, with names like these, in the same unit.
namespace quinda::testbed::e2e::stops {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kSource = "aaaaaaaaaaaa";
constexpr const char* kDestination = "bbbbbbbbbbbb";
constexpr const char* kRun = "{aaaaaaaa-1111-2222-3333-444444444444}";
constexpr const char* kStep = "{bbbbbbbb-1111-2222-3333-444444444444}";

// `quinda mcp serve --config FILE` on two pipes, its standard error in a file.
class agentServer {
 public:
  agentServer(const std::string& config, const std::map<std::string, std::string>& env,
              const std::string& folder)
      : errPath_(folder + "/agent-server.err") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    testsupport::ExecArgs exec({QUINDA_BINARY, "mcp", "serve", "--config", config}, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      exec.Exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
  }
  agentServer(const agentServer&) = delete;
  agentServer& operator=(const agentServer&) = delete;
  ~agentServer() {
    CloseInput();
    if (fromServer_ >= 0) ::close(fromServer_);
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Send(const std::string& line) {
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(toServer_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // The next line the server wrote, or "" at its end or after bound (scaled).
  std::string Line(std::chrono::milliseconds bound) {
    const auto until = Clock::now() + testsupport::Scaled(bound);
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fromServer_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[65536];
      const ssize_t n = ::read(fromServer_, buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  void CloseInput() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The wait status once the server has ended, or -1 after bound (scaled).
  int Wait(std::chrono::milliseconds bound) {
    const auto until = Clock::now() + testsupport::Scaled(bound);
    while (status_ < 0 && Clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      if (status_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  std::string Err() const { return ReadFile(errPath_); }

 private:
  pid_t pid_ = -1;
  int toServer_ = -1, fromServer_ = -1;
  int status_ = -1;
  std::string buffered_, errPath_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"host","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// The arguments of one call of each tool, which reaches the request the test
// holds. Every tool of the tool table needs its row.
const std::map<std::string_view, std::string>& toolArguments() {
  static const std::map<std::string_view, std::string> rows = [] {
    const std::string snapshot =
        std::string(R"("snapshot":{"schema_version":"quinda.review-snapshot.v1",)") +
        R"("repository_uuid":")" + kRepoUUID + R"(","pull_request_id":7,"source_hash":")" +
        kSource + R"(","destination_hash":")" + kDestination + "\"}";
    return std::map<std::string_view, std::string>{
        {"pipeline_steps_list", std::string(R"({"pipeline":")") + kRun + "\"}"},
        {"pr_list", "{}"},
        {"pipeline_list", "{}"},
        {"pr_comments_list", R"({"pull_request_id":7})"},
        {"context_get", "{}"},
        {"pr_get", R"({"pull_request_id":7})"},
        {"pr_review_context", R"({"pull_request_id":7})"},
        {"pr_review_read", R"({"pull_request_id":7,"component":"description",)" + snapshot + "}"},
        {"pr_diff_read", R"({"pull_request_id":7,"limit":4096})"},
        {"pipeline_get", std::string(R"({"pipeline":")") + kRun + "\"}"},
        {"pipeline_logs_read", std::string(R"({"pipeline":")") + kRun + R"(","step_uuid":")" +
                                   kStep + R"(","offset":0,"limit":100})"},
        {"pr_comment_create", R"({"pull_request_id":7,"body":"Looks good."})"},
        {"pr_review_submit",
         std::string(R"({"pull_request_id":7,"expected_head":")") + kSource +
             R"(","submission":{"schema_version":"quinda.review-submission.v1",)" +
             R"("decision":"approved","summary":"Ship it.","findings":[]}})"},
        {"pr_merge", std::string(R"({"pull_request_id":7,"expected_source_head":")") + kSource +
                         R"(","expected_destination_head":")" + kDestination + "\"}"},
        {"pipeline_run", R"({"target_type":"branch","ref":"main"})"},
        {"pipeline_stop", std::string(R"({"pipeline":")") + kRun + "\"}"},
        {"pr_create", R"({"title":"T","source":"f","destination":"main"})"},
        {"pr_edit", R"({"pull_request_id":7,"title":"T2"})"},
        {"pr_comment_reply", R"({"pull_request_id":7,"parent_comment_id":100,"body":"Yes."})"},
        {"pr_comment_edit", R"({"pull_request_id":7,"comment_id":100,"body":"Edited."})"},
        {"pr_task_create", R"({"pull_request_id":7,"body":"Do it."})"},
        {"pr_task_edit", R"({"pull_request_id":7,"task_id":5,"body":"Done."})"},
        {"repository_get", "{}"},
        {"workspace_list", "{}"},
        {"repository_list", R"({"workspace":"acme"})"},
        {"update_check", "{}"},
        {"update_status", "{}"},
        {"update_apply",
         R"({"expected_version":"1.4.0","expected_sha256":")" + std::string(64, 'a') + "\"}"},
        {"uninstall_preview", "{}"},
    };
  }();
  return rows;
}

// What the host does in the middle of the call; the last, which only a
// write lingers for, closes the input and sends SIGTERM within the grace.
enum class stopKind { kSigterm, kInputEnd, kInputEndThenSigterm };

std::string Describe(stopKind stop) {
  static constexpr const char* kNames[] = {"SIGTERM", "end of input", "end of input, then SIGTERM"};
  return kNames[static_cast<int>(stop)];
}

// The pull request, its diff and what the writes read and send, under base.
void AddWorld(FakeBitbucket& fake, const std::string& base) {
  const std::string side = std::string(R"("repository":{"uuid":")") + kRepoUUID + R"("}})";
  const std::string pr = base + "/pullrequests/7";
  fake.AddRoute(JsonRoute("GET", pr, 200,
                          std::string(R"({"id":7,"title":"T","description":"","state":"OPEN",)") +
                              R"("source":{"branch":{"name":"f"},"commit":{"hash":")" + kSource +
                              "\"}," + side + R"(,"destination":{"branch":{"name":"main"},)" +
                              R"("commit":{"hash":")" + kDestination + "\"}," + side + "}"));
  Route diff;
  diff.method = "GET";
  diff.path = base + "/diff/" + kSource + ".." + kDestination;
  diff.reply.headers = {{"Content-Type", "text/plain"}};
  diff.reply.body = "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1 +1,2 @@\n a\n+b\n";
  fake.AddRoute(diff);
  fake.AddRoute(JsonRoute("GET", base + "/diffstat/" + kSource + ".." + kDestination, 200,
                          R"({"values":[{"new":{"path":"f.txt"},"old":{"path":"f.txt"}}]})"));
  for (const char* list : {"/tasks", "/statuses", "/conflicts", "/comments"}) {
    fake.AddRoute(JsonRoute("GET", pr + list, 200, R"({"values":[]})"));
  }
  fake.AddRoute(JsonRoute("GET", pr + "/comments/100", 200, R"({"id":100,"content":{"raw":"c"}})"));
  fake.AddRoute(JsonRoute("GET", pr + "/tasks/5", 200, R"({"id":5,"content":{"raw":"t"}})"));
  fake.AddRoute(JsonRoute("GET", base + "/branch-restrictions", 200, R"({"values":[]})"));
  fake.AddRoute(JsonRoute("GET", base + "/pipelines/%7Baaaaaaaa-1111-2222-3333-444444444444%7D",
                          200,
                          std::string(R"({"uuid":")") + kRun +
                              R"(","build_number":9,"state":{"name":"IN_PROGRESS"}})"));
  // Every change Bitbucket is asked for is accepted.
  Route accepted;
  accepted.path = base + "/*";
  accepted.when = [](const RecordedRequest& r) { return r.method != "GET"; };
  accepted.reply.status = 201;
  accepted.reply.headers = {{"Content-Type", "application/json"}};
  accepted.reply.body = R"({"id":100})";
  fake.AddRoute(accepted);
}

class MCPStopFakeE2E : public FakeE2ETest {
 protected:
  // The routes of one run: first the hold, which answers nothing to the
  // first request it matches (and creates the file marker then, when one is
  // named); then the repository and the world.
  void Prepare(std::function<bool(const RecordedRequest&)> hold, const std::string& marker = "") {
    FakeBitbucket& fake = bed_->Fake();
    fake.ClearRoutes();
    Route held;
    held.path = "/*";
    held.times = 1;
    held.when = std::move(hold);
    held.respond = [marker](const RecordedRequest&) {
      if (!marker.empty()) WriteFile(marker, "");
      Reply r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = "{}";
      r.stall_after = 0;
      return r;
    };
    fake.AddRoute(held);
    fake.AddRoute(JsonRoute("GET", "/2.0/repositories/acme/app", 200,
                            std::string(R"({"uuid":")") + kRepoUUID +
                                R"(","full_name":"acme/app","workspace":{"uuid":")" +
                                config::testing::kWorkspaceUUID + R"("},"project":{"uuid":")" +
                                config::testing::kProjectUUID + R"("}})"));
    AddWorld(fake, "/2.0/repositories/acme/app");
    AddWorld(fake, "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D");
    // A version 2 connection names the repository by its workspace's and its own UUID.
    const std::string workspace = config::testing::kWorkspaceUUID;
    AddWorld(fake, "/2.0/repositories/%7B" + workspace.substr(1, workspace.size() - 2) +
                       "%7D/%7B11111111-2222-3333-4444-555555555555%7D");
  }

  // A version 1 connection to acme/app with every write enabled and granted.
  std::string Version1Connection() {
    config::Config v1 = config::Default();
    config::Profile work;
    work.AuthType = "api-token";
    work.Username = "alice@example.com";
    work.Policy = "admin";
    v1.Profiles["work"] = work;
    WriteV1(ConfigPath(), v1);
    const std::string path = bed_->Home() + "/v1.json";
    WriteFile(path, std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
                        R"("repository":"acme/app","repository_uuid":")" + kRepoUUID +
                        R"(","enabled_tools":)" + Writes() + Grants() + "}");
    return path;
  }
  // Every write of the tool table, as enabled_tools.
  static std::string Writes() {
    std::string writes;
    for (const app::mcpToolRow& row : app::mcpToolTable()) {
      if (row.kind != app::mcpToolKind::write) continue;
      writes += (writes.empty() ? "[\"" : ",\"") + std::string(row.name) + "\"";
    }
    return writes + "]";
  }
  // The grants the merge and the run need, as further members.
  static std::string Grants() {
    return std::string(R"(,"merge_grants":[{"pull_request_id":7,"expected_source_head":")") +
           kSource + R"(","expected_destination_head":")" + kDestination +
           R"("}],"pipeline_run_grants":[{"target_type":"branch","ref":"main"}])";
  }
  // The saved login "work" of the version 2 connections, its credential in
  // the Secret Service; its identity as a connection names it.
  std::string SeedVersion2Login() {
    SeedFromThisProcess({"QUINDA_PROFILE", "QUINDA_REPO", "QUINDA_API_TOKEN", "QUINDA_EMAIL"});
    config::ProfileV2 login = config::testing::APITokenProfile();
    login.State = "active";
    login.Policy = "admin";
    WriteV2(ConfigPath(), config::testing::DocumentWith({{"work", login}}, "work"));
    StoreV2Credential("work", login, APIToken());
    return json::Write(json::Encode(config::ProfileIdentity(login)));
  }
  // A version 2 connection of that login restricted to acme/app, with every
  // write enabled and granted (its calls name no repository), or one to every
  // repository the login reaches, which lists the discovery tools besides.
  std::string Version2Connection(const std::string& identity, bool oneRepository) {
    const std::string path = bed_->Home() + (oneRepository ? "/v2-repository.json" : "/v2.json");
    const std::string target =
        oneRepository ? std::string(R"("access_mode":"repository","repository":"acme/app",)") +
                            R"("repository_uuid":")" + kRepoUUID + "\","
                      : std::string(R"("access_mode":"accessible",)");
    WriteFile(path, std::string(R"({"schema_version":"quinda.mcp-config.v2","profile":"work",)") +
                        target + R"("identity":)" + identity + R"(,"enabled_tools":)" +
                        (oneRepository ? Writes() + Grants() : std::string("[]")) + "}");
    return path;
  }
  // The environment credential of the version 1 connection's login.
  static EnvOverrides Version1Credential() {
    return {{"QUINDA_API_TOKEN", "env-secret"}, {"QUINDA_EMAIL", "alice@example.com"}};
  }

  // The tools the connection lists, with their output schemas.
  std::map<std::string, json::Value> Listed(const std::string& config,
                                            const std::map<std::string, std::string>& env) {
    Prepare([](const RecordedRequest&) { return false; });
    agentServer server(config, env, bed_->Home());
    server.Send(kInitialize);
    EXPECT_THAT(server.Line(std::chrono::seconds(20)), ::testing::HasSubstr(R"("id":0,"result")"))
        << server.Err();
    server.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                "\n");
    json::Value list = ParseOrNull(server.Line(std::chrono::seconds(20)));
    std::map<std::string, json::Value> out;
    const json::Value* tools = list.Find("result") ? list.Find("result")->Find("tools") : nullptr;
    if (tools == nullptr) {
      ADD_FAILURE() << "no tool list: " << server.Err();
      return out;
    }
    for (const json::Value& t : tools->Items()) {
      const json::Value* schema = t.Find("outputSchema");
      out[std::string(t.Find("name")->Str())] = schema != nullptr ? *schema : json::Value();
    }
    return out;
  }

  // One call of tool, held in its middle (a read at its first request to
  // Bitbucket, a write at its first change, context_get of a version 1
  // connection at the start-up check it waits for; a maintenance tool, which
  // waits for nothing the test can hold, once answered), then the stop.
  void StopInTheMiddle(const std::string& config, const std::map<std::string, std::string>& env,
                       const app::mcpToolRow& row, const json::Value& outputSchema, stopKind stop,
                       bool version1) {
    SCOPED_TRACE(std::string(row.name) + ", " + Describe(stop));
    const bool write = row.kind == app::mcpToolKind::write;
    // A version 2 connection's context_get reads only what this machine holds.
    const bool local =
        row.kind == app::mcpToolKind::maintenance || (!version1 && row.name == "context_get");
    const bool atTheCheck = version1 && row.name == "context_get";
    auto armedAfter = std::make_shared<std::atomic<int>>(atTheCheck ? 0 : 1 << 30);
    Prepare([armedAfter, write, atTheCheck](const RecordedRequest& r) {
      if (atTheCheck) return r.method == "GET" && r.path == "/2.0/repositories/acme/app";
      return r.seq > armedAfter->load() && (write ? r.method != "GET" : r.method == "GET");
    });
    agentServer server(config, env, bed_->Home());
    server.Send(kInitialize);
    ASSERT_THAT(server.Line(std::chrono::seconds(20)), ::testing::HasSubstr(R"("id":0,"result")"))
        << server.Err();
    if (version1 && !atTheCheck) {
      // The start-up check has read the repository.
      ASSERT_TRUE(testsupport::Eventually([&] { return !bed_->Fake().Requests().empty(); },
                                          std::chrono::seconds(20)));
    }
    armedAfter->store(static_cast<int>(bed_->Fake().Requests().size()));
    const std::string& arguments = toolArguments().at(row.name);
    server.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                std::string(row.name) + R"(","arguments":)" + arguments + "}}\n");
    std::string answer;
    if (local) {
      answer = server.Line(std::chrono::seconds(20));
    } else {
      ASSERT_TRUE(bed_->Fake().WaitForStalls(++stalls_, std::chrono::seconds(20)))
          << "the call never reached the request the test holds: "
          << server.Line(std::chrono::milliseconds(100)) << server.Err() << Unmatched();
    }
    const auto stopped = Clock::now();
    if (stop == stopKind::kSigterm) {
      server.Signal(SIGTERM);
    } else {
      server.CloseInput();
    }
    // Whether the SIGTERM after the end of input surely came within the
    // server's grace, which is a second whatever the machine's load: a test
    // process held up past most of it cannot tell which came first.
    bool withinGrace = true;
    if (stop == stopKind::kInputEndThenSigterm) {
      // Once the server has seen the end, well inside the write's grace.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      server.Signal(SIGTERM);
      withinGrace = Clock::now() - stopped < std::chrono::milliseconds(800);
    }
    if (!local) answer = server.Line(std::chrono::seconds(5));
    const int status = server.Wait(std::chrono::seconds(5));
    const auto took = Clock::now() - stopped;
    ASSERT_NE(status, -1) << "the server still runs after the " << Describe(stop);
    EXPECT_EQ(server.Line(std::chrono::seconds(1)), "") << "more than one answer";

    // The answer: the tool's result, its record admitted by the tool's
    // output schema, the code saying how the stop found the call.
    json::Value reply = ParseOrNull(answer);
    ASSERT_EQ(At(reply, "id"), "1") << "no answer to the call (wait status " << status
                                    << "): " << answer << server.Err();
    const json::Value* result = reply.Find("result");
    ASSERT_NE(result, nullptr) << answer;
    const json::Value* structured = result->Find("structuredContent");
    ASSERT_NE(structured, nullptr) << answer;
    if (!outputSchema.IsNull()) {
      auto schema = mcp::Schema::Compile(outputSchema);
      ASSERT_TRUE(schema) << schema.error().Message();
      Status valid = (*schema)->Validate(*structured);
      EXPECT_TRUE(valid) << valid.error().Message() << "\n" << answer;
    }
    if (!local) {
      EXPECT_EQ(At(*result, "isError"), "true") << answer;
      // A review's publication reports its failed step inside its partial receipt.
      std::string code = At(*structured, "code");
      if (code == "<absent>") code = At(*structured, "data.error_details.code");
      EXPECT_EQ(code, write ? R"("mutation_outcome_unknown")" : R"("request_interrupted")")
          << answer;
    }
    // One change at most was sent, and never again.
    int changes = 0;
    for (const RecordedRequest& r : bed_->Fake().Requests()) {
      changes += r.seq > armedAfter->load() && r.method != "GET";
    }
    EXPECT_LE(changes, write ? 1 : 0);

    // How and when the server ended: at once, well before a host's SIGTERM
    // two seconds after it closed the input; a write's grace within that.
    const auto bound = write && stop == stopKind::kInputEnd ? std::chrono::milliseconds(2000)
                                                            : std::chrono::milliseconds(1500);
    EXPECT_LT(took, testsupport::Scaled(bound))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const bool left = stop != stopKind::kSigterm;
    if (stop != stopKind::kInputEnd && withinGrace) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    } else if (stop != stopKind::kInputEnd) {
      EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 130 || WEXITSTATUS(status) == 0))
          << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
    }
    // Nothing on standard error, but the outcome of a write the host left
    // behind, for whoever reads the host's log, however its grace ended.
    if (write && left) {
      EXPECT_THAT(server.Err(), ::testing::HasSubstr("mutation_outcome_unknown"));
      EXPECT_THAT(server.Err(), ::testing::HasSubstr(std::string(row.name)));
    } else {
      EXPECT_EQ(server.Err(), "");
    }
  }

  // Every tool of the table that the connection lists and is not in walked
  // yet, stopped both ways; walked then holds them too.
  void EveryToolStoppedInTheMiddle(const std::string& config,
                                   const std::map<std::string, std::string>& env, bool version1,
                                   std::set<std::string>& walked) {
    const std::map<std::string, json::Value> listed = Listed(config, env);
    ASSERT_FALSE(listed.empty());
    for (const auto& [name, schema] : listed) {
      EXPECT_NE(app::findMCPTool(name), nullptr)
          << name << " is listed but has no row in the table";
    }
    for (const app::mcpToolRow& row : app::mcpToolTable()) {
      ASSERT_TRUE(toolArguments().contains(row.name))
          << "the tool " << row.name << " has no row of arguments here";
      auto it = listed.find(std::string(row.name));
      if (it == listed.end() || !walked.insert(it->first).second) continue;
      for (stopKind stop :
           {stopKind::kSigterm, stopKind::kInputEnd, stopKind::kInputEndThenSigterm}) {
        if (stop == stopKind::kInputEndThenSigterm && row.kind != app::mcpToolKind::write) continue;
        StopInTheMiddle(config, env, row, it->second, stop, version1);
      }
    }
  }

  // The official SDK client's close() while the fake holds the request of a
  // comment's creation: the SDK ends the server's input and sends SIGTERM two
  // seconds later. The server, its host gone, gives the change its grace,
  // abandons it, writes its outcome on standard error and exits by itself:
  // with 0, not the 130 of a SIGTERM. The comment was asked for once.
  void SDKClientLeavesAWriteInTheMiddle(const std::string& config, const EnvOverrides& env) {
    const std::string marker = bed_->Home() + "/held";
    Prepare([](const RecordedRequest& r) { return r.method != "GET"; }, marker);
    json::Value s = SDKScript(
        "leave_client.mjs",
        {config, R"({"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"Hi."}})",
         marker},
        env);
    ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
    EXPECT_EQ(At(s, "exit"), "0") << json::Write(s);
    EXPECT_EQ(At(s, "signal"), "null") << json::Write(s);
    EXPECT_EQ(At(s, "signals"), "[]") << "the SDK had to stop the server: " << json::Write(s);
    // An answer the server wrote before the transport closed is the
    // outcome, as the tool's output schema has it.
    if (At(s, "answered") == "true") {
      EXPECT_EQ(At(s, "isError"), "true") << json::Write(s);
      EXPECT_EQ(At(s, "result.code"), R"("mutation_outcome_unknown")") << json::Write(s);
      EXPECT_EQ(At(s, "schema_failure"), R"("")") << json::Write(s);
    }
    int changes = 0;
    for (const RecordedRequest& r : bed_->Fake().Requests()) changes += r.method != "GET";
    EXPECT_EQ(changes, 1);
    const json::Value* err = s.Find("stderr");
    ASSERT_NE(err, nullptr) << json::Write(s);
    EXPECT_THAT(std::string(err->Str()),
                ::testing::AllOf(::testing::HasSubstr("pr_comment_create"),
                                 ::testing::HasSubstr("mutation_outcome_unknown")));
  }

  // The requests no route answered, one a line.
  std::string Unmatched() const {
    std::string out;
    for (const RecordedRequest& r : bed_->Fake().Unmatched()) {
      out += "\nunmatched: " + r.method + " " + r.target;
    }
    return out;
  }

  int stalls_ = 0;
};

TEST_F(MCPStopFakeE2E, EveryToolOfAVersion1ConnectionIsAnsweredWhenItsHostStopsOrLeaves) {
  const std::string config = Version1Connection();
  std::set<std::string> walked;
  EveryToolStoppedInTheMiddle(config, QuindaEnvironment(Version1Credential()), true, walked);
  // The connection enables every write: each is listed, and walked.
  for (const app::mcpToolRow& row : app::mcpToolTable()) {
    EXPECT_TRUE(row.kind != app::mcpToolKind::write || walked.contains(std::string(row.name)))
        << "the write " << row.name << " is enabled but not listed";
  }
}

// Both kinds of version 2 connection together list every tool of the table:
// the one-repository connection its writes, the other the discovery tools.
TEST_F(MCPStopFakeE2E, EveryToolOfAVersion2ConnectionIsAnsweredWhenItsHostStopsOrLeavesKeyring) {
  REQUIRE_SECRET_SERVICE();
  const std::string identity = SeedVersion2Login();
  std::set<std::string> walked;
  EveryToolStoppedInTheMiddle(Version2Connection(identity, true), QuindaEnvironment(), false,
                              walked);
  EveryToolStoppedInTheMiddle(Version2Connection(identity, false), QuindaEnvironment(), false,
                              walked);
  for (const app::mcpToolRow& row : app::mcpToolTable()) {
    EXPECT_TRUE(walked.contains(std::string(row.name)))
        << "no version 2 connection lists " << row.name;
  }
}

TEST_F(MCPStopFakeE2E, TheSDKClientClosingAVersion1ConnectionMidWriteLetsTheServerExitByItself) {
  SDKClientLeavesAWriteInTheMiddle(Version1Connection(), Version1Credential());
}

TEST_F(MCPStopFakeE2E,
       TheSDKClientClosingAVersion2ConnectionMidWriteLetsTheServerExitByItselfKeyring) {
  REQUIRE_SECRET_SERVICE();
  SDKClientLeavesAWriteInTheMiddle(Version2Connection(SeedVersion2Login(), true), {});
}

}  // namespace
}  // namespace quinda::testbed::e2e::stops
