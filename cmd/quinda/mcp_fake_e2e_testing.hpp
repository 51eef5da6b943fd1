// The harness of the end-to-end runs of `quinda mcp serve` against the fake
// Bitbucket: the fixtures of a version 1 connection (the SDK client and its
// scripts) and of a version 2 one (its login in the keychain), the server on
// raw pipes for what the SDK client never sends, and the review and paged
// worlds that several of the runs serve.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/write.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/spawn.hpp"

namespace quinda::testbed::e2e {

inline constexpr const char* kServeRepoUUID = "{11111111-2222-3333-4444-555555555555}";
inline constexpr const char* kOtherUUID = "{99999999-2222-3333-4444-555555555555}";
inline constexpr const char* kServeAccount = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";

class MCPServeFakeE2E : public FakeE2ETest {
 protected:
  void SeedV1Login(const std::string& policy = "read-only") {
    WriteV1(ConfigPath(), V1Work(policy));
    bed_->Fake().AddRoute(JsonRoute(
        "GET", "/2.0/repositories/acme/app", 200,
        std::string(R"({"uuid":")") + kServeRepoUUID +
            R"(","full_name":"acme/app","workspace":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000001}"},"project":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000002}"}})"));
  }
  std::string WriteConnection(const std::string& name, const std::string& body) {
    std::string path = bed_->Home() + "/" + name;
    WriteFile(path, body);
    return path;
  }
  std::string V1File(const std::string& uuid, const std::string& tools = "null") {
    return WriteConnection(
        "v1.json", std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
                       R"("repository":"acme/app","repository_uuid":")" + uuid +
                       R"(","enabled_tools":)" + tools + "}");
  }
  std::string V2File(const std::string& tools) {
    return WriteConnection(
        "v2.json", std::string(R"({"schema_version":"quinda.mcp-config.v2","profile":"work",)") +
                       R"("access_mode":"accessible","identity":{"auth_type":"api-token",)" +
                       R"("account_uuid":")" + kServeAccount + R"("},"enabled_tools":)" + tools +
                       "}");
  }
  const EnvOverrides kToken{{"QUINDA_API_TOKEN", "env-secret"},
                            {"QUINDA_EMAIL", "alice@example.com"}};

  // The SDK client's summary line.
  json::Value SDK(const std::string& config, int tools, const EnvOverrides& extra = {},
                  const std::string& calls = "[]") {
    return Node("client.mjs", {config, std::to_string(tools), calls}, extra);
  }
  // The summary line of one of the SDK scripts, run against the program.
  json::Value Node(const std::string& script, const std::vector<std::string>& args,
                   const EnvOverrides& extra) {
    EnvOverrides env = extra;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> argv = {
        "node", std::string(QUINDA_SOURCE_DIR) + "/tests/mcp_client/" + script, QUINDA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = bed_->Run(
        "/usr/bin/env", argv,
        [&] {
          auto base = QuindaEnvironment(env);
          std::map<std::string, std::optional<std::string>> all;
          for (auto& [k, v] : base) all[k] = v;
          return all;
        }(),
        "", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return ParseOrNull(r.out);
  }
};

inline constexpr const char* kReviewSource = "aaaaaaaaaaaa";
inline constexpr const char* kReviewDestination = "bbbbbbbbbbbb";
inline const std::string kReviewPR = "/2.0/repositories/acme/app/pullrequests/7";

// Pull request 7 with its source branch at source.
inline std::string ReviewPRAt(const std::string& source) {
  const std::string side = std::string(R"("repository":{"uuid":")") + kServeRepoUUID + R"("}})";
  return std::string(R"({"id":7,"title":"T","description":"","state":"OPEN",)") +
         R"("source":{"branch":{"name":"f"},"commit":{"hash":")" + source + "\"}," + side +
         R"(,"destination":{"branch":{"name":"main"},"commit":{"hash":")" + kReviewDestination +
         "\"}," + side + "}";
}

// The world of one pull request review under the repository path base: pull
// request 7, its diff with one multi-byte character, its checks, and the
// answers to a comment, an approval and a merge.
inline void AddReviewWorld(FakeBitbucket& fake, const std::string& base) {
  const std::string pr = base + "/pullrequests/7";
  fake.AddRoute(JsonRoute("GET", pr, 200, ReviewPRAt(kReviewSource)));
  fake.AddRoute(TextRoute(
      base + "/diff/aaaaaaaaaaaa..bbbbbbbbbbbb", 200,
      "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1 +1,2 @@\n a\n+\xc3\xa9\n"));
  fake.AddRoute(JsonRoute("GET", base + "/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb", 200,
                          R"({"values":[{"new":{"path":"f.txt"},"old":{"path":"f.txt"}}]})"));
  for (const char* list : {"/tasks", "/statuses", "/conflicts"}) {
    fake.AddRoute(JsonRoute("GET", pr + list, 200, R"({"values":[]})"));
  }
  fake.AddRoute(JsonRoute("GET", base + "/branch-restrictions", 200, R"({"values":[]})"));
  fake.AddRoute(JsonRoute("POST", pr + "/comments", 201, R"({"id":100})"));
  fake.AddRoute(JsonRoute("POST", pr + "/approve", 200, R"({"approved":true})"));
  fake.AddRoute(JsonRoute("POST", pr + "/merge", 200, R"({"id":7,"state":"MERGED"})"));
}

// An agent's calls over that world: read pull request 7 and its diff,
// comment, submit a review and merge. read and write are further arguments
// of the reads and of the writes (empty, or beginning with a comma).
inline std::string ReviewCalls(const std::string& read, const std::string& write) {
  return std::string(R"([{"name":"pr_get","arguments":{"pull_request_id":7)") + read + "}}," +
         R"({"name":"pr_diff_read","arguments":{"pull_request_id":7,"limit":4096)" + read + "}}," +
         R"({"name":"pr_comment_create","arguments":{"pull_request_id":7,"body":"Looks good.")" +
         write + "}}," +
         R"({"name":"pr_review_submit","arguments":{"pull_request_id":7,"expected_head":")" +
         kReviewSource +
         R"(","submission":{"schema_version":"quinda.review-submission.v1","decision":"approved",)" +
         R"("summary":"Ship it.","findings":[{"client_id":"c1","body":"nice","anchor":)" +
         R"({"path":"f.txt","side":"destination","start_line":2}}]})" + write + "}}," +
         R"({"name":"pr_merge","arguments":{"pull_request_id":7,"expected_source_head":")" +
         kReviewSource + R"(","expected_destination_head":")" + kReviewDestination + "\"" + write +
         "}}]";
}

// `quinda mcp serve --config FILE` on raw pipes, for what the SDK client
// never does: a flood of calls at once, an agent that stops reading. A
// non-zero address-space limit is set in the child before it starts.
class rawServe {
 public:
  rawServe(const std::string& config, const std::map<std::string, std::string>& env,
           const std::string& folder, rlim_t addressSpace = 0,
           const std::function<void()>& inChild = nullptr)
      : rawServe(std::vector<std::string>{"mcp", "serve", "--config", config}, env, folder,
                 addressSpace, inChild) {}
  // quinda with these arguments.
  rawServe(std::vector<std::string> arguments, const std::map<std::string, std::string>& env,
           const std::string& folder, rlim_t addressSpace = 0,
           const std::function<void()>& inChild = nullptr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    errPath_ = folder + "/raw-serve.err";
    std::vector<std::string> args{QUINDA_BINARY};
    args.insert(args.end(), arguments.begin(), arguments.end());
    testsupport::ExecArgs exec(std::move(args), env);
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // As an agent starts it: SIGPIPE ends the process unless it is handled.
      ::signal(SIGPIPE, SIG_DFL);
      if (addressSpace != 0) {
        rlimit limit{addressSpace, addressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      if (inChild) inChild();
      exec.Exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
  }
  ~rawServe() {
    CloseInput();
    CloseOutput();
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // Writes text whole; sent, when given, follows how much has been taken.
  void Send(const std::string& text, std::atomic<size_t>* sent = nullptr) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(toServer_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
      if (sent != nullptr) *sent = done;
    }
  }
  // Reads n lines and gives the last, or "" at the server's end or after the
  // timeout; for many lines, which Line would copy about.
  std::string SkipLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string last;
    size_t start = 0;
    while (n > 0) {
      size_t nl = buffered_.find('\n', start);
      if (nl != std::string::npos) {
        if (--n == 0) last = buffered_.substr(start, nl - start);
        start = nl + 1;
        continue;
      }
      buffered_.erase(0, start);
      start = 0;
      if (!readMore(until)) return "";
    }
    buffered_.erase(0, start);
    return last;
  }
  // How many bytes the server has written that nobody has read yet.
  int Unread() const {
    int n = 0;
    return ::ioctl(fromServer_, FIONREAD, &n) == 0 ? n : -1;
  }
  // Whether the server still runs.
  bool Alive() {
    int st = 0;
    if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_ < 0;
  }
  // The next line the server wrote, or "" at its end or after the timeout.
  std::string Line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (!readMore(until)) return "";
    }
  }
  void CloseInput() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }
  void CloseOutput() {
    if (fromServer_ >= 0) ::close(fromServer_);
    fromServer_ = -1;
  }
  // Makes the pipe of the server's output as small as a pipe can be, so
  // that few unread answers fill it.
  void ShrinkOutput() { ::fcntl(fromServer_, F_SETPIPE_SZ, 4096); }
  // The wait status once the server has ended, or -1 after the timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
    while (status_ < 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  std::string Err() const { return ReadFile(errPath_); }

 private:
  // Appends what the server wrote next; false at its end or at until.
  bool readMore(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fromServer_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fromServer_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int toServer_ = -1, fromServer_ = -1;
  int status_ = -1;
  std::string buffered_, errPath_;
};

inline const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// Sends a pr_get call (id 1) that the fake holds without answering, and waits
// until it does: the call holds the connection's gate from then on.
inline void holdTheGate(TestBed& bed, rawServe& server) {
  Route stalled = JsonRoute("GET", "/2.0/repositories/acme/app/pullrequests/1", 200, "{}");
  stalled.reply.stall_after = 0;
  bed.Fake().AddRoute(stalled);
  server.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})"
      "\n");
  ASSERT_TRUE(bed.Fake().WaitForStalls(1, std::chrono::seconds(60))) << server.Err();
}

inline std::string contextGet(const std::string& id, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"context_get","arguments":)" + arguments +
         "}}\n";
}

// The arguments of a version 1 start-up of acme/app without a connection
// file, with these further flags.
inline std::vector<std::string> flagServe(std::vector<std::string> extra) {
  std::vector<std::string> args{"mcp", "serve", "--profile", "work", "--repo", "acme/app"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Version 2 connections: every call loads the saved login from the keychain,
// checks it and names its repository.
inline constexpr const char* kV2WorkspaceUUID = "{aaaaaaaa-0000-0000-0000-000000000001}";
inline constexpr const char* kV2ProjectUUID = "{aaaaaaaa-0000-0000-0000-000000000002}";
// The verified repository as every call after the target read addresses it.
inline const std::string kPinned =
    "/2.0/repositories/%7Baaaaaaaa-0000-0000-0000-000000000001%7D/"
    "%7B11111111-2222-3333-4444-555555555555%7D";

class MCPTargetedFakeE2E : public MCPServeFakeE2E {
 protected:
  void SetUp() override {
    MCPServeFakeE2E::SetUp();
    if (HasFatalFailure() || !InSecretService()) return;
    SeedFromThisProcess({"QUINDA_API_TOKEN", "QUINDA_EMAIL", "QUINDA_PROFILE"});
  }
  // A signed-in login "work" whose credential is in the keychain.
  void SeedLogin(const config::ProfileV2& p) {
    WriteV2(ConfigPath(), config::testing::DocumentWith({{"work", p}}, "work"));
    auth::Credential c;
    c.Username = p.Username;
    c.AccessToken = "stored-secret";
    StoreV2Credential("work", p, c);
  }
  static config::ProfileV2 APILogin() {
    config::ProfileV2 p = config::testing::APITokenProfile();
    p.Policy = "admin";
    p.AccountUUID = kServeAccount;
    return p;
  }
  std::string Connection(const config::ProfileV2& login, const std::string& mode,
                         std::vector<std::string> tools, std::vector<app::mergeGrant> merges = {},
                         std::vector<app::scopedSecretGrant> secrets = {},
                         const std::string& repository = "acme/app") {
    app::mcpConfigV2 c;
    c.schema_version = std::string(app::kMCPConfigV2Schema);
    c.profile = "work";
    c.access_mode = mode;
    c.identity = app::profileMCPIdentity(login);
    if (mode == "repository") {
      c.repository = repository;
      c.repository_uuid = kServeRepoUUID;
    }
    c.enabled_tools = std::move(tools);
    if (!merges.empty()) c.merge_grants = std::move(merges);
    if (!secrets.empty()) c.secret_grants = std::move(secrets);
    return WriteConnection("v2-" + mode + ".json", app::connectionFileBytes(c));
  }
  void AddRepository() {
    bed_->Fake().AddRoute(
        JsonRoute("GET", "/2.0/repositories/acme/app", 200,
                  std::string(R"({"uuid":")") + kServeRepoUUID +
                      R"(","full_name":"acme/app","workspace":{"uuid":")" + kV2WorkspaceUUID +
                      R"(","slug":"acme"},"project":{"uuid":")" + kV2ProjectUUID + R"("}})"));
  }
  // One pipeline_run of main on an accessible connection that grants the
  // secured variable DEPLOY_KEY, whose value secret comes from the environment.
  json::Value RunWithSecret(const std::string& secret) {
    const std::string file =
        Connection(APILogin(), "accessible", {"pipeline_run"}, {},
                   {{kServeRepoUUID, "DEPLOY_KEY", "environment", "AGENT_DEPLOY_KEY"}});
    const std::string run =
        std::string(
            R"([{"name":"pipeline_run","arguments":{"target_type":"branch","ref":"main",)") +
        R"("secrets":[{"name":"DEPLOY_KEY","source":"environment","reference":"AGENT_DEPLOY_KEY"}],)" +
        R"("repository":"acme/app","expected_repository_uuid":")" + kServeRepoUUID + R"("}}])";
    return SDK(file, 19, {{"AGENT_DEPLOY_KEY", secret}}, run);
  }
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const std::string& line : RequestLines(bed_->Fake(), false)) {
      if (!line.starts_with("GET ")) out.push_back(line);
    }
    return out;
  }
  // The calls of one SDK session, each as "ok" or its error code.
  std::vector<std::string> Codes(const json::Value& summary) {
    std::vector<std::string> out;
    const json::Value* calls = summary.Find("calls");
    if (calls == nullptr) return {"<no calls> " + json::Write(summary)};
    for (const json::Value& c : calls->Items()) {
      const json::Value* code = c.Find("result")->Find("code");
      out.emplace_back(!c.Find("isError")->AsBool() ? "ok"
                       : code                       ? std::string(code->Str())
                                                    : json::Write(c));
    }
    return out;
  }
};

// Where the review and list tools of a version 1 connection send their
// requests: the workspace by name, the repository by UUID.
inline const std::string kReviewedV1 =
    "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D";

// Pull request 7 of AddReviewWorld under base, with checks, tasks and
// comments of three pages each (25, 25 and 2 items) whose next links name the
// repository as link does.
inline void AddPagedReviewWorld(FakeBitbucket& fake, const std::string& base,
                                const std::string& link) {
  std::vector<std::vector<std::string>> checks(3), tasks(3), comments(3);
  for (int i = 1; i <= 52; ++i) {
    const auto page = static_cast<std::size_t>(std::min((i - 1) / 25, 2));
    const std::string n = std::to_string(i);
    checks[page].push_back(R"({"key":"ci-)" + n + R"(","state":"SUCCESSFUL"})");
    tasks[page].push_back(R"({"id":)" + n + R"(,"state":"UNRESOLVED","content":{"raw":"t"}})");
    comments[page].push_back(R"({"id":)" + n +
                             R"(,"content":{"raw":"c"},"user":{"display_name":"Bo"}})");
  }
  const std::string pr = base + "/pullrequests/7", next = link + "/pullrequests/7";
  fake.AddRoute(PaginatedRoute(pr + "/statuses", checks, next + "/statuses"));
  fake.AddRoute(PaginatedRoute(pr + "/tasks", tasks, next + "/tasks"));
  fake.AddRoute(PaginatedRoute(pr + "/comments", comments, next + "/comments"));
  AddReviewWorld(fake, base);
}

// The spellings of the repository in Bitbucket's next links that continue
// the collection, and one that leaves it.
struct linkSpelling {
  std::string name, link;
  bool continues;
};
inline const linkSpelling kLinkSpellings[] = {
    {"slugs", "/2.0/repositories/acme/app", true},
    {"workspace slug and repository UUID", kReviewedV1, true},
    {"workspace and repository UUIDs", kPinned, true},
    {"another repository", "/2.0/repositories/acme/other", false},
};

}  // namespace quinda::testbed::e2e
