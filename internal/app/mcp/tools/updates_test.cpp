/*
 * Tests the update tools, the notice and the background checks by sending raw JSON-RPC messages to
 * a real server and reading what a client would receive. Served builds that server around a
 * fakeService, whose fields set each answer and whose counters show which calls got through.
 * Background checks run on another thread, so tests wait for a counter to move and then for the
 * idle state before they compare counts. The lifecycle tests call the report and text helpers
 * directly. The AgentUpdates fixture swaps the fake service for mcpMaintenanceUpdates over an App
 * with a fake release site and fake update clients.
 */
#include "internal/app/mcp/tools/updates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/app/mcp/assembly/server.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/update/maintenance_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/testing.hpp"
#include "internal/updatecheck/site_testing.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/error_record.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::app {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// A newer release that must be installed by hand: it sets no digest and no apply capability. A
// different latest version gives the notice history a new key.
updatecheck::Status available(const std::string& latest = "1.4.0") {
  updatecheck::Status s;
  s.State = "available";
  s.RunningVersion = "1.3.0";
  s.LatestVersion = latest;
  s.CheckedAt = "2026-01-01T00:00:00Z";
  s.Fresh = true;
  s.Eligibility = "compatible";
  s.Reason = "new_release";
  s.NextAction = "manual_install";
  return s;
}

// A service that answers from fields and counts its calls.
class fakeService : public mcpUpdateService {
 public:
  // Returned by Check and by Status alike, whatever the call. No lock guards it, so tests change
  // it only while no check is running.
  updatecheck::Status status = available();
  Error checkError;
  updatecheck::Settings settings;
  bool apply = true;
  // Apply returns this pair without looking at the version or digest, so a test of the tool
  // chooses the outcome here.
  std::pair<updatecheck::Status, Error> applied{available(), Error()};
  // Atomic because a background check raises the count on its own thread while the test thread
  // polls it.
  std::atomic<int> explicitChecks{0}, automaticChecks{0}, applies{0};
  // The second half of what BeginBackground returns; false stands for a command that is finishing
  // and refuses new work.
  std::atomic<bool> allowBackground{true};
  // How long each Check lasts; zero returns at once. Set it before the check starts, since it is
  // read on the checking thread.
  std::chrono::milliseconds checkTime{0};

  // Guards checkThreads, which the checking thread appends to and the test thread reads.
  std::mutex threadsMu;
  std::vector<pid_t> checkThreads;  // the thread of each check, in order

  std::pair<updatecheck::Status, Error> Check(const Context&, bool explicit_check) override {
    {
      std::lock_guard lock(threadsMu);
      checkThreads.push_back(::gettid());
    }
    (explicit_check ? explicitChecks : automaticChecks)++;
    // The sleep comes after the count is raised, so a test can see that a check has begun while it
    // is still running.
    if (checkTime.count() > 0) std::this_thread::sleep_for(checkTime);
    return {status, checkError};
  }
  std::pair<updatecheck::Settings, Error> Settings() override { return {settings, Error()}; }
  updatecheck::Status Status() override { return status; }
  // The release callback does nothing, as the fake has no shutdown that waits for registered work.
  std::optional<std::pair<std::function<void()>, bool>> BeginBackground() override {
    return std::pair<std::function<void()>, bool>{[] {}, allowBackground.load()};
  }
  bool OffersApply() const override { return apply; }
  std::pair<updatecheck::Status, Error> Apply(const Context&, const std::string&,
                                              const std::string&) override {
    ++applies;
    return applied;
  }
};

// A server with the maintenance tools and a context_get that succeeds, as
// the full server's will.
struct Served {
  // Members are destroyed in reverse order: the server goes first, then updates, and now and
  // service last. The clock given to updates reads now through this, so now has to outlive it.
  std::shared_ptr<fakeService> service = std::make_shared<fakeService>();
  // The same instant as CheckedAt in available(), 2026-01-01T00:00:00Z, in Unix seconds. It moves
  // only when a test assigns to it.
  system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1767225600));
  std::shared_ptr<mcpUpdates> updates;
  std::unique_ptr<mcp::Server> server;

  explicit Served(bool failingContext = false) {
    // The clock reads now at every call, so a test passes a week by adding to the field. It
    // captures this, so a Served must stay where it was built.
    updates = std::make_shared<mcpUpdates>(service, [this] { return now; });
    // An empty fixed environment keeps a QUINDA_NO_UPDATE_CHECK set in the shell that runs the
    // tests from silencing the notice.
    updates->env = httpx::FixedEnvironment({});
    server = std::make_unique<mcp::Server>(mcp::Implementation{"quinda", "t"},
                                           mcpUpdateServerOptions(updates));
    mcp::Tool t;
    t.name = "context_get";
    (void)mcp::AddTypedTool<emptyInput>(
        *server, t,
        [failingContext](const Context&, const mcp::CallToolRequest&,
                         const emptyInput&) -> Result<mcp::ToolReply> {
          if (failingContext) return Fail(Error::Msg("no session"));
          return mcp::ToolReply{nullptr, *json::Parse(R"({"profile":"work"})")};
        });
    // Comes after context_get is registered, which puts that tool at index 0 and the four
    // maintenance tools at 1 to 4. The registration test relies on these positions.
    updates->addTools(*server);
  }
  // Waits before any member is destroyed, because a check still running uses the service.
  ~Served() { waitIdle(); }
  // Polls for up to five seconds and drops the outcome, so returning does not prove that the check
  // ended. A check that has not started yet also looks idle; after a notification, wait for the
  // counter first.
  void waitIdle() {
    (void)testsupport::Eventually([&] { return !updates->checking(); }, std::chrono::seconds(5));
  }
};

// One tools/call: the result object as the client receives it.
json::Value call(mcp::testing::Session& s, const std::string& name, const std::string& args,
                 int id = 1) {
  // The name and arguments are spliced in unescaped, so args must itself be valid JSON. Leaving it
  // malformed would test the parser and not the tool.
  s.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + args + "}}");
  // Takes the next message as the answer, so no earlier reply may be left unread in the session.
  json::Value reply = s.NextJSON();
  const json::Value* r = reply.Find("result");
  // A protocol error has no "result" member; the whole reply is then returned, so that a failed
  // expectation shows it.
  return r ? *r : reply;
}

std::string resultCode(const json::Value& result) {
  const json::Value* sc = result.Find("structuredContent");
  if (!sc || !sc->Find("code")) return "<none> " + json::Write(result);
  return std::string(sc->Find("code")->Str()) + ": " + std::string(sc->Find("message")->Str());
}

// Performs the handshake and discards the reply to the request, which call() would otherwise take
// for its own. The notification that follows gets no reply, so this can return before the server
// has handled it.
void initialize(mcp::testing::Session& s) {
  s.Send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  (void)s.Next();
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(MCPUpdateTools, RegisteredWithTheirDescriptionsAndHints) {
  Served t;
  auto tools = t.server->Tools();
  // Fatal on a mismatch, since the fixed indices below would otherwise read past the end.
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.name);
  EXPECT_THAT(names, ::testing::ElementsAre("context_get", "update_check", "update_status",
                                            "update_apply", "uninstall_preview"));
  const mcp::Tool& apply = tools[3];
  EXPECT_EQ(apply.annotations->destructiveHint, true);
  EXPECT_EQ(apply.annotations->readOnlyHint, false);
  EXPECT_EQ(
      json::Write(apply.inputSchema),
      R"({"type":"object","required":["expected_version","expected_sha256"],"properties":{"expected_version":{"type":"string","description":"Exact latest_version returned by update_check"},"expected_sha256":{"type":"string","description":"Exact expected_sha256 returned by update_check"}},"additionalProperties":false})");
  for (int i : {1, 2, 4}) {
    // The hint must be absent, which is not the same as being present and false.
    EXPECT_FALSE(tools[i].annotations->destructiveHint.has_value()) << tools[i].name;
    EXPECT_EQ(json::Write(tools[i].inputSchema),
              R"({"type":"object","properties":{},"additionalProperties":false})")
        << tools[i].name;
  }
  // Of these two, update_check reaches out to the release feed, while update_status reports what
  // is already known locally.
  EXPECT_EQ(tools[1].annotations->openWorldHint, true);
  EXPECT_EQ(tools[2].annotations->openWorldHint, false);
}

TEST(MCPUpdateTools, Results) {
  Served t;
  t.service->status.ExpectedSHA256 = std::string(64, 'a');
  mcp::testing::Session s(*t.server);
  json::Value status = call(s, "update_status", "{}");
  // A successful result leaves isError out altogether, so the test looks for the member and not
  // for a false value.
  EXPECT_FALSE(status.Find("isError"));
  EXPECT_EQ(json::Write(*status.Find("structuredContent")),
            json::Write(updatecheck::StatusJSON(t.service->status)));
  // The text item must be the exact serialisation of the structured content, for clients that read
  // just one of them.
  EXPECT_EQ(status.Find("content")->Items()[0].Find("text")->Str(),
            json::Write(*status.Find("structuredContent")));

  // The message carries an address on purpose: a plain error must reach the agent as the fixed
  // text "Release check failed.", with nothing of the original.
  t.service->checkError = Error::Msg("feed unreachable at 10.0.0.1");
  json::Value failed = call(s, "update_check", "{}", 2);
  EXPECT_TRUE(failed.Find("isError")->AsBool());
  EXPECT_EQ(resultCode(failed), "update_unavailable: Release check failed.");
  EXPECT_EQ(failed.Find("structuredContent")->Find("schema_version")->Str(), "quinda.error.v1");
  // A failed check still attaches the last status, so the agent keeps the known release facts.
  EXPECT_EQ(failed.Find("structuredContent")->Find("status")->Find("state")->Str(), "available");
  EXPECT_EQ(json::Write(failed).find("10.0.0.1"), std::string::npos);

  const std::string exact = "Use the exact expected_version and expected_sha256 from update_check.";
  const std::string digest(64, 'a');
  // Two kinds of refusal. A well-formed object with a bad value, such as the leading zero in
  // 01.4.0 or an upper-case digest, is told to use the exact values. An extra or a missing field
  // is told which fields to use.
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"expected_version":"01.4.0","expected_sha256":")" + digest + "\"}",
       "invalid_arguments: arguments: " + exact},
      {R"({"expected_version":"1.4.0","expected_sha256":")" + std::string(64, 'A') + "\"}",
       "invalid_arguments: arguments: " + exact},
      {R"({"expected_version":"1.4.0","expected_sha256":")" + digest + R"(","x":1})",
       "invalid_arguments: arguments: Use only expected_version and expected_sha256 from "
       "update_check."},
      {R"({"expected_version":"1.4.0"})",
       "invalid_arguments: arguments: Use only expected_version and expected_sha256 from "
       "update_check."},
  };
  int id = 3;
  for (const auto& c : cases) EXPECT_EQ(resultCode(call(s, "update_apply", c.args, id++)), c.want);
  // All four malformed requests were turned away before they reached the service.
  EXPECT_EQ(t.service->applies, 0);
  for (const char* name : {"update_check", "update_status", "uninstall_preview"}) {
    EXPECT_EQ(resultCode(call(s, name, R"({"x":1})", id++)),
              "invalid_arguments: arguments: This tool accepts an empty object and no other "
              "fields.")
        << name;
  }
  // fakeService does not override OffersUninstallPreview, so the base class's false leads to this
  // answer.
  EXPECT_EQ(resultCode(call(s, "uninstall_preview", "{}", id++)),
            "uninstall_preview_unavailable: Use quinda uninstall --dry-run locally.");

  const std::string good = R"({"expected_version":"1.4.0","expected_sha256":")" + digest + "\"}";
  // Unlike the plain error above, a clierr error already has an agent-facing code and message, and
  // both must come through unchanged.
  t.service->applied = {
      available(),
      clierr::ToError(clierr::New("update_pending", "Not finished. Call update_status.", 8))};
  json::Value refused = call(s, "update_apply", good, id++);
  EXPECT_EQ(resultCode(refused), "update_pending: Not finished. Call update_status.");
  EXPECT_TRUE(refused.Find("structuredContent")->Find("status"));
  EXPECT_EQ(t.service->applies, 1);

  // With apply not offered, even well-formed arguments get the local-terminal advice.
  t.service->apply = false;
  EXPECT_EQ(resultCode(call(s, "update_apply", good, id++)),
            "agent_updates_disabled: Use quinda update in a local terminal.");
}

TEST(MCPUpdateTools, ResultsStayWithinTheConnectionLimit) {
  // Grow the status until its tool result crosses the limit.
  for (std::size_t notes : {std::size_t{300}, std::size_t{1600}}) {
    Served t;
    // The notes count about twice, because the result holds the status as text and as structured
    // content. With the 24-byte prefix, 300 gives 2 x 324 = 648 bytes and leaves room for the
    // rest; 1600 gives 3248, well past 1856.
    t.service->status.ReleaseNotes = "https://example.invalid/" + std::string(notes, 'n');
    mcp::testing::Session s(*t.server);
    s.Send(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"update_status","arguments":{}}})");
    std::string line = s.Next();
    auto reply = json::Parse(line);
    ASSERT_TRUE(reply) << line;
    const json::Value& result = *reply->Find("result");
    // Measures the whole result object, both copies included, since the limit applies to that and
    // not to the status alone.
    const std::size_t size = json::Write(result).size();
    EXPECT_LE(size, kMCPUpdateResultBytes);
    if (notes == 1600) {
      EXPECT_EQ(resultCode(result),
                "update_status_too_large: Update status exceeds the connection limit. Run quinda "
                "update --status locally.");
      // The replacement carries no status member, as attaching one would bring back the size it is
      // there to avoid.
      EXPECT_EQ(
          json::Write(*result.Find("structuredContent")),
          R"({"schema_version":"quinda.error.v1","code":"update_status_too_large","message":"Update status exceeds the connection limit. Run quinda update --status locally.","retryable":false})");
    } else {
      EXPECT_FALSE(result.Find("isError"));
    }
  }
}

TEST(MCPUpdateNotice, OncePerVersionAndWeek) {
  Served t;
  mcp::testing::Session s(*t.server);
  // Returns the notice as JSON, or an empty string when there is none.
  auto notice = [&](int id) -> std::string {
    json::Value r = call(s, "context_get", "{}", id);
    const json::Value* sc = r.Find("structuredContent");
    // The notice is added after the tool has answered, so the text item has to be rewritten along
    // with the structured content.
    EXPECT_EQ(r.Find("content")->Items()[0].Find("text")->Str(), json::Write(*sc));
    const json::Value* u = sc->Find("update");
    return u ? json::Write(*u) : "";
  };
  EXPECT_EQ(notice(1),
            R"({"latest_version":"1.4.0","state":"available","next_action":"update_check"})");
  // The same version at the same instant: the first notice is on record, so this one is held back.
  EXPECT_EQ(notice(2), "");
  // Six days are 518400 seconds, still short of the 604800 of kMCPNoticeInterval.
  t.now += hours(24 * 6);
  EXPECT_EQ(notice(3), "");
  // The history is kept per version, so 1.5.0 has no entry yet and the six days since the 1.4.0
  // notice do not matter.
  t.service->status = available("1.5.0");  // a newer latest version at once
  EXPECT_NE(notice(4), "");
  // Now one hour before the recorded 1.5.0 notice, so the elapsed time is negative and must not
  // count as a passed interval.
  t.now -= hours(1);  // a clock set back suppresses it
  t.service->status = available("1.5.0");
  EXPECT_EQ(notice(5), "");
  // Eight days on from the set-back clock is 7 days 23 hours after the recorded notice, just past
  // the interval.
  t.now += hours(24 * 8);
  EXPECT_NE(notice(6), "");

  // Manual checks or the environment switch: no notice.
  Served manual;
  manual.service->settings.Checks = "manual";
  mcp::testing::Session m(*manual.server);
  EXPECT_EQ(call(m, "context_get", "{}").Find("structuredContent")->Find("update"), nullptr);
  Served off;
  // Replaces the empty environment before the first call, so the switch is in place when the
  // notice is considered.
  off.updates->env = httpx::FixedEnvironment({{"QUINDA_NO_UPDATE_CHECK", "1"}});
  mcp::testing::Session o(*off.server);
  EXPECT_EQ(call(o, "context_get", "{}").Find("structuredContent")->Find("update"), nullptr);
}

TEST(MCPUpdateRefresh, BackgroundChecksStartOnlyOnceInitialised) {
  Served t;
  // Long enough for the burst below to come while the check runs.
  t.service->checkTime = testsupport::Scaled(std::chrono::milliseconds(100));
  mcp::testing::Session s(*t.server);
  (void)call(s, "context_get", "{}", 1);
  t.waitIdle();
  EXPECT_EQ(t.service->automaticChecks, 0);  // not yet initialised

  // The notification itself starts the first check. It has no reply to wait for, hence the wait on
  // the counter before the burst.
  initialize(s);
  (void)testsupport::Eventually([&] { return t.service->automaticChecks != 0; },
                                std::chrono::seconds(2));
  // A burst of successful calls while a check runs starts no other one.
  for (int id = 2; id < 6; ++id) (void)call(s, "context_get", "{}", id);
  t.waitIdle();
  // Four successful calls arrived during the first check and were neither run beside it nor queued
  // for later.
  EXPECT_EQ(t.service->automaticChecks, 1);
  // Once it ended, the next successful call starts the next check.
  (void)call(s, "context_get", "{}", 7);
  t.waitIdle();
  EXPECT_EQ(t.service->automaticChecks, 2);
  // Maintenance tools start none; a finishing command refuses new work.
  (void)call(s, "update_status", "{}", 8);
  t.waitIdle();
  EXPECT_EQ(t.service->automaticChecks, 2);
  // From here BeginBackground reports false, so a successful context_get that would otherwise be
  // due a check starts none.
  t.service->allowBackground = false;
  (void)call(s, "context_get", "{}", 9);
  t.waitIdle();
  EXPECT_EQ(t.service->automaticChecks, 2);
  // Background checks must pass explicit_check as false, so they do not count as checks a person
  // or agent asked for.
  EXPECT_EQ(t.service->explicitChecks, 0);

  // A failed context_get gets no notice and starts no check.
  Served failing(true);
  mcp::testing::Session f(*failing.server);
  initialize(f);
  (void)testsupport::Eventually([&] { return failing.service->automaticChecks != 0; },
                                std::chrono::seconds(2));
  failing.waitIdle();
  // Initialisation starts a check of its own, so the failed call is judged by the change from this
  // count and not against zero.
  const int before = failing.service->automaticChecks;
  json::Value r = call(f, "context_get", "{}", 1);
  EXPECT_TRUE(r.Find("isError")->AsBool());
  // A notice would contain "update_check" as its next action, so the missing word shows that none
  // was added.
  EXPECT_EQ(json::Write(r).find("update_check"), std::string::npos);
  failing.waitIdle();
  EXPECT_EQ(failing.service->automaticChecks, before);
}

// The threads of this process.
std::set<pid_t> processThreads() {
  // Linux lists each thread of a process as a directory under /proc/self/task, named by the same
  // id that gettid returns.
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return out;
}

// No thread can be made while another thread loads a library (a version 1
// start-up check loads the transport as the host's first messages arrive),
// so the background checks run on a thread made with the server: the
// notification that starts the first one, and the call that starts the
// next, make none.
TEST(MCPUpdateRefresh, ChecksRunOnTheThreadMadeWithTheServer) {
  Served t;
  // Taken after the server exists and before the session and the handshake, so a thread first made
  // for a check would be missing from the set.
  const std::set<pid_t> made = processThreads();
  mcp::testing::Session s(*t.server);
  initialize(s);
  ASSERT_TRUE(testsupport::Eventually([&] { return t.service->automaticChecks == 1; },
                                      std::chrono::seconds(2)));
  // Without this wait the call could arrive while the first check still runs and would start no
  // second one.
  t.waitIdle();
  (void)call(s, "context_get", "{}", 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return t.service->automaticChecks == 2; },
                                      std::chrono::seconds(2)));
  t.waitIdle();
  std::lock_guard lock(t.service->threadsMu);
  ASSERT_EQ(t.service->checkThreads.size(), 2u);
  // Equal ids show that one thread served both checks; membership in the earlier set then shows
  // that it was there before either was asked for.
  EXPECT_EQ(t.service->checkThreads[0], t.service->checkThreads[1]);
  EXPECT_TRUE(made.contains(t.service->checkThreads[0]));
}

TEST(MCPLifecycle, Report) {
  // Builds a coded failure whose lines go into Reconciliation, the source of the advice the report
  // may pass on.
  auto failure = [](std::string code, std::string message, std::vector<std::string> lines = {},
                    int exit = 3) {
    auto r = clierr::New(std::move(code), std::move(message), exit);
    r->Reconciliation = std::move(lines);
    return clierr::ToError(r);
  };
  // A repository mismatch gets fixed advice even though the failure brings no lines and the
  // profile is empty.
  model::ErrorEnvelope uuid =
      mcpLifecycleReport(failure("repository_uuid_mismatch",
                                 "MCP frozen repository UUID does not match Bitbucket", {}, 6),
                         "");
  EXPECT_EQ(uuid.code, "repository_uuid_mismatch");
  EXPECT_THAT(uuid.reconciliation,
              ::testing::ElementsAre(
                  "A person must fix the saved connection, then reconnect. Run quinda auth doctor "
                  "for its saved login; do not switch accounts or broaden permissions."));

  model::ErrorEnvelope login = mcpLifecycleReport(
      failure("auth_failed", "login failed", {"Run quinda login --profile 'work'.", "second"}),
      "work");
  // Only the first line of advice is kept, with the reconnect sentence added; "second" is dropped.
  EXPECT_THAT(login.reconciliation,
              ::testing::ElementsAre("Run quinda login --profile 'work'. Reconnect after repair."));

  // Code and message are cut at 80 and 180 bytes and then get "...", so they come out at 83 and
  // 183. Advice of 470 bytes is replaced whole by a general sentence, because half a command would
  // mislead.
  model::ErrorEnvelope bounded = mcpLifecycleReport(
      failure(std::string(100, 'c'), std::string(500, 'm'), {std::string(470, 'g')}), "work");
  EXPECT_EQ(bounded.code, std::string(80, 'c') + "...");
  EXPECT_EQ(bounded.message, std::string(180, 'm') + "...");
  EXPECT_THAT(bounded.reconciliation,
              ::testing::ElementsAre("A person must run quinda auth doctor --profile 'work', "
                                     "repair the saved connection, then reconnect. Keep its "
                                     "original login method and server."));
  // A connection of the serve flags alone has nothing saved to repair.
  model::ErrorEnvelope flags =
      mcpLifecycleReport(failure("repository_uuid_mismatch",
                                 "MCP frozen repository UUID does not match Bitbucket", {}, 6),
                         "work", mcpRecordOrigin::flags);
  EXPECT_THAT(flags.reconciliation,
              ::testing::ElementsAre("A person must fix the flags the agent starts quinda mcp "
                                     "serve with, then reconnect. Run quinda auth doctor for the "
                                     "login they name; do not switch accounts or broaden "
                                     "permissions."));
  // The same overlong advice as above, but for a connection made from flags, so the general
  // sentence points to the login or the flags.
  model::ErrorEnvelope longFlags = mcpLifecycleReport(failure("x", "y", {std::string(470, 'g')}),
                                                      "work", mcpRecordOrigin::flags);
  EXPECT_THAT(longFlags.reconciliation,
              ::testing::ElementsAre("A person must run quinda auth doctor --profile 'work', "
                                     "repair the login or the flags of quinda mcp serve, then "
                                     "reconnect. Keep its original login method and server."));
  // A profile that is not a valid name must not be quoted into a command the person may run, so
  // the advice names no profile.
  model::ErrorEnvelope unnamed =
      mcpLifecycleReport(failure("x", "y", {std::string(470, 'g')}), "not a name!");
  EXPECT_THAT(unnamed.reconciliation,
              ::testing::ElementsAre("A person must inspect this connection's login with quinda "
                                     "auth doctor, then reconnect. Keep its original login method "
                                     "and server."));

  // The accented letter takes bytes 3 and 4. A limit of 3 cuts through it, so its first byte is
  // dropped and "ab..." remains; a limit of 4 keeps it whole.
  EXPECT_EQ(boundedMCPUpdateText("ab\xC3\xA9z", 3), "ab...");
  EXPECT_EQ(boundedMCPUpdateText("ab\xC3\xA9z", 4), "ab\xC3\xA9...");
  // The terminal escape byte must go even though the text is far below the limit, so sanitising
  // does not depend on cutting.
  EXPECT_EQ(boundedMCPUpdateText("a\x1b[2Jb", 100).find('\x1b'), std::string::npos);
}

// The agent update service over the application's own release check (against
// a fake release site) and update clients supplied in advance.
class AgentUpdates : public updatecheck::testing::ReleaseSiteTest {
 protected:
  void SetUp() override {
    Publish("1.5.0");
    // The release service and both clients are set before any test uses service_, so the
    // application uses these fakes and does not make its own.
    app_.updates = MacService();
    app_.maintenance = command_;
    app_.agentMaintenance = agent_;
    // The last update installed 1.4.0; this connection still runs 1.3.0.
    auto installed = testing::MachineStatus("installed", "none", "verified", "1.4.0");
    installed.target_version = "1.4.0";
    // The two clients have separate roles: command_ answers the machine status, while agent_
    // carries out what Apply asks for.
    command_->status = {installed, Error()};
    agent_->apply = {installed, Error()};
  }
  // Changes the saved setting through the application's own release service, the same state that
  // service_ consults.
  void agentUpdates(bool on) {
    ASSERT_TRUE(app_.updates->SetAgentUpdates(Context::Background(), on));
  }

  App app_;
  std::shared_ptr<testing::FakeUpdateClient> command_ =
      std::make_shared<testing::FakeUpdateClient>();
  std::shared_ptr<testing::FakeUpdateClient> agent_ = std::make_shared<testing::FakeUpdateClient>();
  // Holds a reference to app_, so app_ is declared first and is destroyed after it.
  mcpMaintenanceUpdates service_{app_};
};

TEST_F(AgentUpdates, ANewerReleaseIsOfferedAgainAfterAnUpdate) {
  agentUpdates(true);
  auto [checked, err] = service_.Check(Context::Background(), true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(checked.ApplyCapability);
  EXPECT_EQ(checked.NextAction, "update_apply");
  EXPECT_EQ(checked.ExpectedSHA256, updatecheck::testing::kDigest);
  // Both hold at once: 1.4.0 is installed but 1.3.0 still runs, so a restart is due, and the
  // published 1.5.0 is newer than either.
  EXPECT_TRUE(checked.RestartRequired);
  EXPECT_EQ(checked.OperationState, "installed");
  updatecheck::Status status = service_.Status();
  EXPECT_TRUE(status.ApplyCapability);
  EXPECT_EQ(status.NextAction, "update_apply");

  // The release just installed is not offered again.
  Publish("1.4.0");
  // The published release now equals the installed target, so all that is left is to restart the
  // connection.
  ASSERT_FALSE(service_.Check(Context::Background(), true).second);
  EXPECT_FALSE(service_.Status().ApplyCapability);
  EXPECT_EQ(service_.Status().NextAction, "restart_connection");

  // With agent updates off the digest is still shown, the capability not.
  Publish("1.5.0");
  agentUpdates(false);
  ASSERT_FALSE(service_.Check(Context::Background(), true).second);
  EXPECT_FALSE(service_.Status().ApplyCapability);
  // The digest belongs to the release and is reported regardless of the setting; the setting
  // decides only whether the agent may apply it.
  EXPECT_EQ(service_.Status().ExpectedSHA256, updatecheck::testing::kDigest);
}

TEST_F(AgentUpdates, AnUnstampedBuildReadsNoMachineStatus) {
  app_.maintenance.reset();
  // The rest depends on a build without a version stamp, so the test stops here if the binary has
  // one.
  ASSERT_EQ(buildVersion, "dev");
  // With no client supplied, the status is that of the release check alone, with no machine facts
  // merged in.
  EXPECT_EQ(service_.Status(), app_.updates->CurrentStatus());
  EXPECT_FALSE(hasUpdateMaintenance(app_));  // no client was made for it
}

TEST_F(AgentUpdates, ApplyInstallsOnlyTheExactReleaseShown) {
  auto failure = [](const Error& e) { return testsupport::FailureOf(e); };
  const std::string digest = updatecheck::testing::kDigest;
  // Counted before the refused call, so that any request it made to the release site would show.
  const auto requests = site_->Requests().size();
  EXPECT_EQ(
      failure(service_.Apply(Context::Background(), "1.5.0", digest).second),
      (testsupport::Failure{"agent_updates_disabled",
                            "Enable locally: quinda update settings --agent-updates on.", 9}));
  EXPECT_EQ(site_->Requests().size(), requests);  // no network while switched off

  agentUpdates(true);
  // Apply makes its own release check and compares the result with what the agent was shown. The
  // version matches here but the digest does not, which is enough to refuse.
  EXPECT_EQ(failure(service_.Apply(Context::Background(), "1.5.0", std::string(64, 'b')).second),
            (testsupport::Failure{"update_selection_changed",
                                  "Release changed. Call update_check. Nothing installed.", 6}));
  EXPECT_TRUE(agent_->calls.empty());

  auto [installed, err] = service_.Apply(Context::Background(), "1.5.0", digest);
  EXPECT_FALSE(err) << err.Message();
  // Exactly one entry, so neither of the two refused calls reached the installing client.
  EXPECT_EQ(agent_->calls, std::vector<std::string>{"apply 1.5.0"});
  EXPECT_EQ(installed.OperationState, "installed");
  EXPECT_FALSE(installed.ApplyCapability);

  // The agent reading of the client's outcomes.
  agent_->apply = {testing::MachineStatus("not_installed", "none", "unchanged"), Error()};
  EXPECT_EQ(failure(service_.Apply(Context::Background(), "1.5.0", digest).second),
            (testsupport::Failure{"update_not_installed",
                                  "Not installed. Call update_status before retrying.", 7}));
  // An unknown outcome must not invite a retry, since the installation may have taken place; the
  // one above was known to change nothing.
  agent_->apply = {testing::MachineStatus("unknown", "reconcile", "process_unknown"), Error()};
  EXPECT_EQ(failure(service_.Apply(Context::Background(), "1.5.0", digest).second),
            (testsupport::Failure{"update_outcome_unknown",
                                  "Outcome unknown. Call update_status; do not retry.", 10}));
  // With its routes gone the site cannot answer. The client would still report an unknown outcome,
  // so getting update_unavailable shows that the release check comes first and stops the
  // installation.
  site_->ClearRoutes();
  EXPECT_EQ(failure(service_.Apply(Context::Background(), "1.5.0", digest).second),
            (testsupport::Failure{"update_unavailable",
                                  "Release check failed. Nothing was installed.", 7}));
}

}  // namespace
}  // namespace quinda::app
