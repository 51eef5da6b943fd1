// Every command of the tree at the edges a pipeline, a full disk, a stopped
// keyring and a supervisor give it, run as the built program against the
// fake Bitbucket. The commands come from the program's own command table, so
// a command added later is run by every rule here, and one without a row in
// the fixture table fails the test by its name. Each rule is one loop over the
// one table:
// - standard output a pipe whose reader has gone: a command that changed
//   nothing ends quietly with 141, as a filter of a pipeline does; a change
//   Bitbucket made is reported as made; a local save says what it saved;
// - standard output on /dev/full: "output_write_failed" (a change Bitbucket
//   made: "mutation_result_lost"), saying what was saved;
// - SIGINT while the Secret Service is stopped, for every command that asks
//   it (tests named "Keyring", inside a private Secret Service): exit 130 at
//   once, "request_interrupted" or the record of what was changed, nothing
//   about the bus or the credential;
// - SIGTERM while Bitbucket takes the request of a change: one request, and
//   an outcome named;
// - config.json empty, a folder, a named pipe or no JSON: every command that
//   reads it stops with the one record that names the file, what is wrong
//   and the repair, and sends nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/app/app.hpp"
#include "internal/auth/credential.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/value.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/ids.hpp"
#include "tests/testbed/testbed.hpp"

namespace quinda::testbed::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTableRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kTableWorkspaceUUID = "{99999999-8888-7777-6666-555555555555}";
constexpr const char* kTableSource = "aaaaaaaaaaaa";
constexpr const char* kTableDestination = "bbbbbbbbbbbb";
constexpr const char* kTableRun = "{aaaaaaaa-1111-2222-3333-444444444444}";
constexpr const char* kTableRunning = "{aaaaaaaa-1111-2222-3333-888888888888}";
constexpr const char* kTableStep = "{bbbbbbbb-1111-2222-3333-444444444444}";
constexpr const char* kTableCase = "{cccccccc-1111-2222-3333-444444444444}";
constexpr const char* kRepoPath = "/2.0/repositories/ws/repo";

// What a command does, which decides what each rule expects of it.
enum class Kind {
  kRead,    // changes nothing anywhere
  kChange,  // asks Bitbucket for a change
  kSave,    // saves local state (a login, a setting, a connection file)
  kServer,  // the agent server: its rules walk the tool table (mcp_fake_e2e_test)
};

// One command's fixture: the words after its path (without --output), what
// it does, and for a local save the words its result says it saved. A row
// marked keyring reaches its result only with a login saved in the Secret
// Service (it signs in, out, or moves a login), so its runs are the
// "Keyring" tests'; one marked user refuses to run as root, and runs only
// when the test does not.
struct Row {
  std::string path;
  std::vector<std::string> args;
  Kind kind;
  std::string saved = "";
  std::string mode = "json";
  bool keyring = false;
  std::string input = "";  // standard input, when not empty
  bool user = false;
};

// The fixture table: one row per command of the tree, found by its path.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"api call",
       {"GET /repositories/{workspace}/{repo_slug}", "--param", "workspace=ws", "--param",
        "repo_slug=repo"},
       Kind::kRead},
      {"api describe", {"GET /repositories/{workspace}/{repo_slug}"}, Kind::kRead},
      {"api list", {}, Kind::kRead},
      {"api request", {"GET", kRepoPath}, Kind::kRead},
      {"auth doctor", {"--profile", "work"}, Kind::kRead},
      {"auth list", {}, Kind::kRead},
      {"auth login",
       {"--name", "fresh", "--type", "api-token", "--username", "ada@example.com"},
       Kind::kSave,
       "The login fresh was saved.",
       "json",
       true,
       "fresh-token\n"},
      {"auth logout",
       {"--profile", "home"},
       Kind::kSave,
       "The credential of login home was removed.",
       "json",
       true},
      {"auth migrate", {"--dry-run"}, Kind::kRead, "", "json", true},
      {"auth requirements", {}, Kind::kRead},
      {"auth status", {}, Kind::kRead},
      {"auth switch", {"home"}, Kind::kSave, "The default login was saved: it is home."},
      {"capabilities", {}, Kind::kRead},
      {"completion bash", {}, Kind::kRead},
      {"completion fish", {}, Kind::kRead},
      {"completion powershell", {}, Kind::kRead},
      {"completion zsh", {}, Kind::kRead},
      {"context bind",
       {"--profile", "work", "--repo", "ws/repo", "--expected-repo-uuid", kTableRepoUUID, "--yes"},
       Kind::kSave,
       "The repository binding was saved: login work is bound to ws/repo."},
      // Nothing is remembered for the repository, so nothing changes.
      {"context forget", {"--repo", "ws/repo"}, Kind::kRead},
      {"context list", {}, Kind::kRead},
      {"context show", {"--repo", "ws/repo"}, Kind::kRead},
      {"context use",
       {"work", "--repo", "ws/repo", "--expected-repo-uuid", kTableRepoUUID},
       Kind::kSave,
       "The login choice was saved: ws/repo uses work on this computer.",
       "json",
       true},
      {"login",
       {"--name", "fresh", "--type", "api-token", "--username", "ada@example.com"},
       Kind::kSave,
       "The login fresh was saved.",
       "json",
       true,
       "fresh-token\n"},
      {"mcp config",
       {"--profile", "work", "--permissions", "read-only", "--access-mode", "repository", "--repo",
        "ws/repo", "--name", "table"},
       Kind::kSave,
       "The connection table was saved in",
       "json",
       true},
      {"mcp edit",
       {"--config-file", "connection.json", "--permissions", "review", "--dry-run"},
       Kind::kRead,
       "",
       "json",
       true},
      {"mcp serve", {}, Kind::kServer},
      {"mcp show", {"--config-file", "connection.json"}, Kind::kRead, "", "json", true},
      {"pipeline list", {"--repo", "ws/repo"}, Kind::kRead},
      {"pipeline log follow", {"#7", kTableStep, "--repo", "ws/repo"}, Kind::kRead, "", "raw"},
      {"pipeline log read", {"#7", kTableStep, "--repo", "ws/repo"}, Kind::kRead, "", "raw"},
      {"pipeline run", {"--branch", "main", "--yes", "--repo", "ws/repo"}, Kind::kChange},
      {"pipeline status", {"#7", "--repo", "ws/repo"}, Kind::kRead},
      {"pipeline step get", {"#7", kTableStep, "--repo", "ws/repo"}, Kind::kRead},
      {"pipeline step list", {"#7", "--repo", "ws/repo"}, Kind::kRead},
      {"pipeline stop", {kTableRunning, "--yes", "--repo", "ws/repo"}, Kind::kChange},
      {"pipeline test cases", {"#7", "--repo", "ws/repo"}, Kind::kRead},
      {"pipeline test reason", {"#7", kTableStep, kTableCase, "--repo", "ws/repo"}, Kind::kRead},
      {"pipeline test summary", {"#7", "--repo", "ws/repo"}, Kind::kRead},
      {"pipeline view", {"#7", "--repo", "ws/repo"}, Kind::kRead},
      {"pipeline wait", {"#7", "--repo", "ws/repo"}, Kind::kRead},
      {"pr comment create", {"42", "--body", "x", "--repo", "ws/repo"}, Kind::kChange},
      {"pr comment delete", {"42", "7", "--yes", "--repo", "ws/repo"}, Kind::kChange},
      {"pr comment edit", {"42", "7", "--body", "x", "--repo", "ws/repo"}, Kind::kChange},
      {"pr comment get", {"42", "7", "--repo", "ws/repo"}, Kind::kRead},
      {"pr comment list", {"42", "--repo", "ws/repo"}, Kind::kRead},
      {"pr comment reopen", {"42", "7", "--repo", "ws/repo"}, Kind::kChange},
      {"pr comment reply", {"42", "7", "--body", "x", "--repo", "ws/repo"}, Kind::kChange},
      {"pr comment resolve", {"42", "7", "--repo", "ws/repo"}, Kind::kChange},
      {"pr commit list", {"42", "--repo", "ws/repo"}, Kind::kRead},
      {"pr context", {"42", "--repo", "ws/repo"}, Kind::kRead},
      {"pr create",
       {"--title", "T", "--source", "f", "--destination", "main", "--yes", "--repo", "ws/repo"},
       Kind::kChange},
      {"pr decline", {"42", "--yes", "--repo", "ws/repo"}, Kind::kChange},
      {"pr diff", {"42", "--repo", "ws/repo"}, Kind::kRead, "", "raw"},
      {"pr edit", {"42", "--title", "T", "--yes", "--repo", "ws/repo"}, Kind::kChange},
      {"pr list", {"--repo", "ws/repo"}, Kind::kRead},
      {"pr merge",
       {"42", "--yes", "--expected-repo-uuid", kTableRepoUUID, "--expected-source-head",
        kTableSource, "--expected-destination-head", kTableDestination, "--repo", "ws/repo"},
       Kind::kChange},
      {"pr patch", {"42", "--repo", "ws/repo"}, Kind::kRead, "", "raw"},
      {"pr review approve",
       {"42", "--yes", "--expected-head", kTableSource, "--repo", "ws/repo"},
       Kind::kChange},
      {"pr review request-changes",
       {"42", "--yes", "--expected-head", kTableSource, "--repo", "ws/repo"},
       Kind::kChange},
      {"pr review submit",
       {"42", "--expected-head", kTableSource, "--input", "review.json", "--repo", "ws/repo"},
       Kind::kChange},
      {"pr review unapprove", {"42", "--yes", "--repo", "ws/repo"}, Kind::kChange},
      {"pr review withdraw", {"42", "--yes", "--repo", "ws/repo"}, Kind::kChange},
      {"pr status list", {"42", "--repo", "ws/repo"}, Kind::kRead},
      {"pr task create", {"42", "--body", "x", "--repo", "ws/repo"}, Kind::kChange},
      {"pr task delete", {"42", "7", "--yes", "--repo", "ws/repo"}, Kind::kChange},
      {"pr task edit", {"42", "7", "--body", "x", "--repo", "ws/repo"}, Kind::kChange},
      {"pr task get", {"42", "7", "--repo", "ws/repo"}, Kind::kRead},
      {"pr task list", {"42", "--repo", "ws/repo"}, Kind::kRead},
      {"pr view", {"42", "--repo", "ws/repo"}, Kind::kRead},
      {"uninstall", {"--dry-run"}, Kind::kRead, "", "json", false, "", true},
      {"update", {}, Kind::kRead},
      {"update settings", {"--checks", "manual"}, Kind::kSave, "The update settings were saved."},
      {"version", {}, Kind::kRead},
  };
  return rows;
}

// Every command of the program's own tree that runs (help groups and the
// help command aside), by its path without the program's name.
std::vector<std::string> CommandTable() {
  app::App app;
  std::unique_ptr<cli::Command> root = app.Root();
  std::vector<std::string> paths;
  cli::Walk(*root, [&](cli::Command& c) {
    if (&c == root.get() || !c.Runnable() || c.Annotation(app::kHelpGroup) == "true") return;
    const std::string path = c.CommandPath();
    const std::string own = path.substr(path.find(' ') + 1);
    if (own == "help") return;
    paths.push_back(own);
  });
  return paths;
}

std::string PullRequestRecord() {
  return R"({"id":42,"title":"T","description":"D","state":"OPEN","created_on":"x",)"
         R"("author":{"uuid":"{12345678-0000-0000-0000-000000000001}"},)"
         R"("source":{"branch":{"name":"f"},"commit":{"hash":")" +
         std::string(kTableSource) + R"("},"repository":{"uuid":")" + kTableRepoUUID +
         R"(","full_name":"ws/repo"}},"destination":{"branch":{"name":"main"},"commit":{"hash":")" +
         kTableDestination + R"("},"repository":{"uuid":")" + kTableRepoUUID +
         R"(","full_name":"ws/repo"}}})";
}

std::string RunRecord(const std::string& state, const std::string& result,
                      const std::string& uuid = kTableRun) {
  std::string s = R"({"type":"pipeline","uuid":")" + uuid + R"(","build_number":)" +
                  (uuid == kTableRun ? "7" : "8") + R"(,"state":{"name":")" + state + "\"";
  if (!result.empty()) s += R"(,"result":{"name":")" + result + "\"}";
  return s + R"(},"target":{"ref_type":"branch","ref_name":"main"}})";
}

std::string StepRecord() {
  return R"({"type":"pipeline_step","uuid":")" + std::string(kTableStep) +
         R"(","name":"build","state":{"name":"COMPLETED","result":{"name":"SUCCESSFUL"}}})";
}

// A path of the repository with a braced UUID percent-escaped, as sent.
std::string Escaped(const std::string& uuid) {
  return "%7B" + uuid.substr(1, uuid.size() - 2) + "%7D";
}

class CommandTableE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    if (HasFatalFailure()) return;
    AddWorld();
  }

  FakeBitbucket& Fake() { return bed_->Fake(); }

  // The fake Bitbucket every row runs against: one repository, pull request
  // 42 with comment and task 7, pipeline run #7 with one step, a run still in
  // progress, and changes that all succeed.
  void AddWorld() {
    const std::string repo = kRepoPath;
    const std::string pr = repo + "/pullrequests/42";
    const std::string run = repo + "/pipelines/" + Escaped(kTableRun);
    const std::string running = repo + "/pipelines/" + Escaped(kTableRunning);
    const std::string step = run + "/steps/" + Escaped(kTableStep);
    const std::string comment = R"({"id":7,"content":{"raw":"x"},"deleted":false})";
    const std::string task = R"({"id":7,"content":{"raw":"x"},"state":"UNRESOLVED"})";
    Fake().AddRoute(JsonRoute("GET", repo, 200,
                              R"({"uuid":")" + std::string(kTableRepoUUID) +
                                  R"(","full_name":"ws/repo","workspace":{"uuid":")" +
                                  kTableWorkspaceUUID + R"("},"mainbranch":{"name":"main"}})"));
    Fake().AddRoute(UserRoute(testsupport::kAccountUUID, "Ada"));
    Fake().AddRoute(JsonRoute("GET", pr, 200, PullRequestRecord()));
    Fake().AddRoute(JsonRoute("GET", pr + "/comments/7", 200, comment));
    Fake().AddRoute(JsonRoute("GET", pr + "/tasks/7", 200, task));
    Route diff =
        TextRoute(pr + "/diff", 200, "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n");
    Fake().AddRoute(diff);
    Route patch = diff;
    patch.path = pr + "/patch";
    Fake().AddRoute(patch);
    Route rangeDiff = diff;
    rangeDiff.path = repo + "/diff/*";
    Fake().AddRoute(rangeDiff);
    Fake().AddRoute(JsonRoute("GET", repo + "/diffstat/*", 200,
                              R"({"values":[{"new":{"path":"f"},"lines_added":1}]})"));
    Fake().AddRoute(JsonRoute("GET", run, 200, RunRecord("COMPLETED", "SUCCESSFUL")));
    Fake().AddRoute(JsonRoute("GET", running, 200, RunRecord("IN_PROGRESS", "", kTableRunning)));
    for (const std::string& list : {repo + "/pipelines/", repo + "/pipelines"}) {
      Fake().AddRoute(JsonRoute("GET", list, 200,
                                R"({"values":[)" + RunRecord("COMPLETED", "SUCCESSFUL") + "]}"));
    }
    Fake().AddRoute(RangedLog(step + "/log", "building\ndone\n"));
    Fake().AddRoute(JsonRoute("GET", step + "/test_reports", 200,
                              R"({"number_of_test_cases":1,"number_of_failed_test_cases":0})"));
    Fake().AddRoute(JsonRoute("GET", step + "/test_reports/test_cases", 200, R"({"values":[]})"));
    Fake().AddRoute(
        JsonRoute("GET", step + "/test_reports/test_cases/*", 200, R"({"reason":"none"})"));
    Fake().AddRoute(JsonRoute("GET", step, 200, StepRecord()));
    Fake().AddRoute(JsonRoute("GET", run + "/steps", 200, R"({"values":[)" + StepRecord() + "]}"));
    Fake().AddRoute(JsonRoute("GET", repo + "/*", 200, R"({"values":[]})"));
    // The changes: each answers with the record it made or changed.
    Fake().AddRoute(JsonRoute("POST", repo + "/pipelines", 201, RunRecord("PENDING", "")));
    Fake().AddRoute(JsonRoute("POST", running + "/stopPipeline", 204, ""));
    Fake().AddRoute(JsonRoute("POST", repo + "/pullrequests", 201, PullRequestRecord()));
    Fake().AddRoute(JsonRoute("PUT", pr, 200, PullRequestRecord()));
    Fake().AddRoute(JsonRoute("POST", pr + "/decline", 200, PullRequestRecord()));
    Fake().AddRoute(JsonRoute("POST", pr + "/merge", 200, PullRequestRecord()));
    Fake().AddRoute(JsonRoute("POST", pr + "/comments", 201, comment));
    Fake().AddRoute(JsonRoute("PUT", pr + "/comments/7", 200, comment));
    Fake().AddRoute(JsonRoute("DELETE", pr + "/comments/7", 204, ""));
    Fake().AddRoute(JsonRoute("POST", pr + "/comments/7/resolve", 200, R"({"type":"x"})"));
    Fake().AddRoute(JsonRoute("DELETE", pr + "/comments/7/resolve", 204, ""));
    Fake().AddRoute(JsonRoute("POST", pr + "/tasks", 201, task));
    Fake().AddRoute(JsonRoute("PUT", pr + "/tasks/7", 200, task));
    Fake().AddRoute(JsonRoute("DELETE", pr + "/tasks/7", 204, ""));
    Fake().AddRoute(JsonRoute("POST", pr + "/approve", 200, R"({"approved":true})"));
    Fake().AddRoute(JsonRoute("DELETE", pr + "/approve", 204, ""));
    Fake().AddRoute(JsonRoute("POST", pr + "/request-changes", 200, R"({"approved":false})"));
    Fake().AddRoute(JsonRoute("DELETE", pr + "/request-changes", 204, ""));
  }

  // How a row is run: with the environment's credential over two saved
  // logins "work" (the default) and "home", or, for the "Keyring" tests,
  // with those logins saved in the Secret Service and no environment
  // credential.
  void UseKeyring() {
    keyring_ = true;
    SeedFromThisProcess();
  }
  EnvOverrides Environment() const {
    if (keyring_) return {};
    return {{"QUINDA_API_TOKEN", kToken}, {"QUINDA_EMAIL", kEmail}};
  }

  // Fresh local state for a row: the saved logins, nothing remembered, the
  // files rows name, and the connection file `mcp show` and `mcp edit` read.
  void Reset() {
    std::filesystem::remove_all(ConfigDir());
    ::mkdir(ConfigDir().c_str(), 0700);
    if (keyring_) {
      ClearKeyring();
      config::ProfileV2 p = config::testing::APITokenProfile();
      p.Policy = "admin";
      p.Username = kEmail;
      p.State = "active";
      WriteV2(ConfigPath(), config::testing::DocumentWith({{"work", p}, {"home", p}}, "work"));
      for (const char* name : {"work", "home"}) {
        auth::Credential c;
        c.Username = kEmail;
        c.AccessToken = kToken;
        StoreV2Credential(name, p, c);
      }
    } else {
      WriteFile(ConfigPath(),
                R"({"schema_version":"quinda.config.v1","active_profile":"work","profiles":{)"
                R"("work":{"auth_type":"api-token","username":"ada@example.com",)"
                R"("policy":"admin"},)"
                R"("home":{"auth_type":"api-token","username":"ada@example.com",)"
                R"("policy":"admin"}}})");
    }
    ::chmod(ConfigPath().c_str(), 0600);
    WriteFile(bed_->Home() + "/review.json",
              R"({"schema_version":"quinda.review-submission.v1","decision":"commented",)"
              R"("summary":"ok"})");
    if (keyring_ && !std::filesystem::exists(bed_->Home() + "/connection.json")) {
      RunResult made = Quinda(
          {"mcp", "config", "--profile", "work", "--permissions", "read-only", "--access-mode",
           "repository", "--repo", "ws/repo", "--output-file", "connection.json", "-o", "json"},
          Environment());
      EXPECT_EQ(made.exit_code, 0) << made.err;
    }
  }

  // The rows the test runs: those of its kind of login, and not a server.
  std::vector<Row> RowsToRun() const {
    std::vector<Row> out;
    for (const Row& row : Rows()) {
      if (row.kind == Kind::kServer || row.keyring != keyring_) continue;
      if (row.user && ::geteuid() == 0) continue;
      out.push_back(row);
    }
    return out;
  }

  // The words of a row's run: its path, its arguments, its output mode.
  static std::vector<std::string> Words(const Row& row) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at <= row.path.size();) {
      std::size_t space = row.path.find(' ', at);
      if (space == std::string::npos) space = row.path.size();
      words.push_back(row.path.substr(at, space - at));
      at = space + 1;
    }
    words.insert(words.end(), row.args.begin(), row.args.end());
    words.insert(words.end(), {"-o", row.mode});
    return words;
  }

  // The code of the record on standard error: the JSON record's, or in the
  // human and content modes the "code:" line's.
  static std::string Code(const Row& row, const std::string& err) {
    if (row.mode == "json") {
      const std::string code = At(ParseOrNull(err), "code");
      return code.size() > 1 ? code.substr(1, code.size() - 2) : code;
    }
    const std::size_t at = err.find("  code: ");
    if (at == std::string::npos) return "";
    return err.substr(at + 8, err.find('\n', at) - at - 8);
  }

  // Requests that ask for a change, so far.
  int Changes() const {
    int n = 0;
    for (const RecordedRequest& r : bed_->Fake().Requests()) n += r.method != "GET";
    return n;
  }

  // The row started in the background, its standard input its input (or
  // /dev/null), standard output on stdout_fd when given.
  Background Start(const Row& row, int stdout_fd = -1) {
    int in = -1;
    if (!row.input.empty()) {
      const std::string path = bed_->Home() + "/input.txt";
      WriteFile(path, row.input);
      in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    Background b = Spawn(QUINDA_BINARY, Words(row), QuindaEnvironment(Environment()), bed_->Home(),
                         in, stdout_fd);
    if (in >= 0) ::close(in);
    return b;
  }

  // Each row with standard output a pipe whose reader has gone: a command
  // that changed nothing ends quietly with the status SIGPIPE gives; a change
  // Bitbucket made is reported as made, once; a local save says what it
  // saved.
  void ExpectAReaderThatHasGone() {
    for (const Row& row : RowsToRun()) {
      SCOPED_TRACE(row.path);
      Reset();
      const int before = Changes();
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::close(fds[0]);
      Background b = Start(row, fds[1]);
      ::close(fds[1]);
      RunResult r = Finish(b, std::chrono::seconds(30));
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, 0) << "ended by a signal";
      switch (row.kind) {
        case Kind::kRead:
          EXPECT_EQ(r.exit_code, 141) << r.err;
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(Changes(), before);
          break;
        case Kind::kChange:
          EXPECT_EQ(r.exit_code, 10) << r.err;
          EXPECT_EQ(Code(row, r.err), "mutation_result_lost") << r.err;
          EXPECT_EQ(Changes() - before, 1);
          break;
        case Kind::kSave:
          EXPECT_EQ(r.exit_code, 2) << r.err;
          EXPECT_EQ(Code(row, r.err), "output_write_failed") << r.err;
          EXPECT_THAT(r.err, HasSubstr("broken pipe. " + row.saved));
          break;
        case Kind::kServer:
          break;
      }
    }
  }

  // Each row with standard output on a full device: the result is not
  // written, the record says so, and what was saved or changed is told
  // with it.
  void ExpectAFullDevice() {
    for (const Row& row : RowsToRun()) {
      SCOPED_TRACE(row.path);
      Reset();
      const int before = Changes();
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(full, 0);
      Background b = Start(row, full);
      ::close(full);
      RunResult r = Finish(b, std::chrono::seconds(30));
      EXPECT_FALSE(r.timed_out);
      if (row.kind == Kind::kChange) {
        EXPECT_EQ(r.exit_code, 10) << r.err;
        EXPECT_EQ(Code(row, r.err), "mutation_result_lost") << r.err;
        EXPECT_EQ(Changes() - before, 1);
        continue;
      }
      EXPECT_EQ(r.exit_code, 2) << r.err;
      // Content (raw) is told in words: the record then has only its text.
      if (row.mode == "json") {
        EXPECT_EQ(Code(row, r.err), "output_write_failed") << r.err;
      }
      EXPECT_THAT(r.err,
                  HasSubstr("Could not write the result to standard output: no space left on "
                            "device"));
      if (row.kind == Kind::kSave) {
        EXPECT_THAT(r.err, HasSubstr(row.saved));
      } else {
        EXPECT_EQ(Changes(), before);
      }
    }
  }

  // Each row with config.json empty, a folder, a named pipe or no JSON: a
  // command that reads it stops, sign-in included, with one record that
  // names the file, what is wrong with it and the repair, and sends nothing.
  // Each row gets one kind of damage in turn, and the commands a person
  // tries first on a broken setup get every kind. The few commands that
  // never read the configuration run as they would (and never name it), and
  // `mcp show`, which shows a connection whatever its login, tells the
  // record in its result; any other command must stop, so one that reads the
  // file some other way than the shared load is caught, and a new command is
  // held to it at once.
  void ExpectADamagedConfigurationNamed() {
    struct Damage {
      const char* name;
      std::function<void(const std::string&)> make;
      const char* wrong;
    };
    const std::vector<Damage> damages = {
        {"empty", [](const std::string& p) { WriteFile(p, ""); }, "is empty"},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "is a folder, not a file"},
        {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is a named pipe, not a file"},
        {"no JSON", [](const std::string& p) { WriteFile(p, "{\"active_profile\": "); },
         "is not a valid configuration document ("},
    };
    const std::set<std::string> everyKind = {
        "api request", "auth doctor", "auth list",    "auth logout", "auth migrate",
        "auth status", "auth switch", "context show", "login",       "pr list"};
    const std::set<std::string> readsNoConfiguration = {
        "api describe",    "api list",        "auth requirements",     "capabilities",
        "completion bash", "completion fish", "completion powershell", "completion zsh",
        "context forget",  "update",          "update settings",       "version"};
    const std::set<std::string> showsWhatItCan = {"mcp show"};
    std::size_t turn = 0;
    for (const Row& row : RowsToRun()) {
      SCOPED_TRACE(row.path);
      std::vector<const Damage*> kinds;
      if (everyKind.count(row.path) != 0) {
        for (const Damage& d : damages) kinds.push_back(&d);
      } else {
        kinds.push_back(&damages[turn++ % damages.size()]);
      }
      for (const Damage* d : kinds) {
        SCOPED_TRACE(d->name);
        Reset();
        std::filesystem::remove(ConfigPath());
        d->make(ConfigPath());
        const int before = static_cast<int>(Fake().Requests().size());
        RunResult r = Finish(Start(row), std::chrono::seconds(30));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(static_cast<int>(Fake().Requests().size()), before) << "a request was sent";
        if (readsNoConfiguration.count(row.path) != 0) {
          EXPECT_NE(Code(row, r.err), "config_invalid") << r.err;
          EXPECT_THAT(r.out + r.err, Not(HasSubstr(ConfigPath())));
          continue;
        }
        const std::string& told = showsWhatItCan.count(row.path) != 0 ? r.out : r.err;
        if (showsWhatItCan.count(row.path) != 0) {
          EXPECT_EQ(r.exit_code, 0) << r.err;
        } else {
          EXPECT_EQ(r.exit_code, 2) << r.err;
          EXPECT_EQ(Code(row, r.err), "config_invalid") << r.err;
        }
        EXPECT_THAT(told,
                    HasSubstr("Could not load configuration: " + ConfigPath() + " " + d->wrong));
        EXPECT_THAT(told, HasSubstr(". Move it aside (for example to " + ConfigPath() +
                                    ".damaged); quinda login then starts afresh."));
      }
    }
  }

 private:
  bool keyring_ = false;
};

// The fixture table holds every command of the tree, and nothing else.
TEST_F(CommandTableE2E, EveryCommandHasAFixtureRow) {
  std::set<std::string> rows;
  for (const Row& row : Rows()) rows.insert(row.path);
  std::set<std::string> table;
  for (const std::string& path : CommandTable()) {
    table.insert(path);
    EXPECT_TRUE(rows.count(path)) << "the command \"" << path
                                  << "\" has no row in the fixture table";
  }
  for (const std::string& path : rows) {
    EXPECT_TRUE(table.count(path)) << "the row \"" << path << "\" names no command";
  }
}

// `quinda ... | head -c 100`, `quinda ... | true`, with the environment's
// credential, and with a login saved in the Secret Service.
TEST_F(CommandTableE2E, AReaderThatHasGoneEndsAReadQuietlyAndHearsOfAChange) {
  ExpectAReaderThatHasGone();
}
TEST_F(CommandTableE2E, KeyringAReaderThatHasGoneEndsAReadQuietlyAndHearsOfAChange) {
  REQUIRE_SECRET_SERVICE();
  UseKeyring();
  ExpectAReaderThatHasGone();
}

TEST_F(CommandTableE2E, AFullDeviceIsReportedWithWhatWasSaved) {
  ExpectAFullDevice();
}
TEST_F(CommandTableE2E, KeyringAFullDeviceIsReportedWithWhatWasSaved) {
  REQUIRE_SECRET_SERVICE();
  UseKeyring();
  ExpectAFullDevice();
}

// SIGINT while the Secret Service is stopped (SIGSTOP), for every command
// that asks it for anything: the command ends within a second, as
// interrupted, or with the record of what it had changed, and says nothing
// about the bus or the keyring.
TEST_F(CommandTableE2E, KeyringAnInterruptEndsEveryWaitForAStoppedSecretService) {
  REQUIRE_SECRET_SERVICE();
  UseKeyring();
  const pid_t service = SecretServiceProcess();
  ASSERT_GT(service, 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{service};
  int asked = 0;
  for (const Row& row : Rows()) {
    if (row.kind == Kind::kServer || (row.user && ::geteuid() == 0)) continue;
    SCOPED_TRACE(row.path);
    ::kill(service, SIGCONT);
    Reset();
    ASSERT_EQ(::kill(service, SIGSTOP), 0);
    Background b = Start(row);
    bool ended = false;
    const bool talks = testsupport::Eventually(
        [&] {
          ended = ::waitpid(b.pid, nullptr, WNOHANG) == b.pid;
          return ended || TalksDBus(b.pid);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    EXPECT_TRUE(talks) << "neither ended nor asked the Secret Service";
    if (ended || !talks) {
      if (!ended) (void)Finish(b, std::chrono::seconds(1));
      continue;
    }
    ++asked;
    ::kill(b.pid, SIGINT);
    RunResult r = Finish(b, std::chrono::seconds(1));
    EXPECT_FALSE(r.timed_out) << "the interrupt did not end the wait for the Secret Service";
    EXPECT_EQ(r.exit_code, 130) << r.err;
    if (row.mode == "json") {
      EXPECT_EQ(Code(row, r.err), "request_interrupted") << r.err;
    }
    for (const char* word : {"Secret Service", "bus", "keyring", "unavailable"}) {
      EXPECT_THAT(r.err, Not(HasSubstr(word))) << r.err;
    }
  }
  EXPECT_GT(asked, 0);
}

// With the environment's credential, and with the logins saved in the
// Secret Service.
TEST_F(CommandTableE2E, ADamagedConfigurationIsNamedWithItsRepairByEveryCommand) {
  ExpectADamagedConfigurationNamed();
}
TEST_F(CommandTableE2E, KeyringADamagedConfigurationIsNamedWithItsRepairByEveryCommand) {
  REQUIRE_SECRET_SERVICE();
  UseKeyring();
  ExpectADamagedConfigurationNamed();
}

// SIGTERM while Bitbucket takes the request of a change: the command ends
// without a second request and names the outcome it cannot know (a review
// published in steps: the part it cannot know, with its receipt).
TEST_F(CommandTableE2E, ASupervisorStopInTheMiddleOfAChangeNamesItsOutcome) {
  Fake().ClearRoutes();
  Route held;
  held.when = [](const RecordedRequest& r) { return r.method != "GET"; };
  held.path = "*";
  held.reply.delay = std::chrono::seconds(60);
  Fake().AddRoute(held);
  AddWorld();
  for (const Row& row : RowsToRun()) {
    if (row.kind != Kind::kChange) continue;
    SCOPED_TRACE(row.path);
    Reset();
    const int before = Changes();
    Background b = Start(row);
    const bool sent =
        testsupport::Eventually([&] { return Changes() > before; }, std::chrono::seconds(30),
                                std::chrono::milliseconds(20));
    EXPECT_TRUE(sent) << "no change was asked for";
    ::kill(b.pid, SIGTERM);
    RunResult r = Finish(b, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out) << "SIGTERM did not end the wait";
    EXPECT_EQ(Changes() - before, 1);
    // Unknown, or for a review published in steps, partial with its receipt.
    const std::string outcome = At(ParseOrNull(r.err), "outcome");
    EXPECT_THAT(outcome, ::testing::AnyOf(R"("outcome_unknown")", R"("partial")")) << r.err;
    EXPECT_EQ(r.exit_code, outcome == R"("partial")" ? 11 : 10) << r.err;
    EXPECT_EQ(Code(row, r.err),
              outcome == R"("partial")" ? "partial_mutation" : "mutation_outcome_unknown")
        << r.err;
  }
}

}  // namespace
}  // namespace quinda::testbed::e2e
