/*
 * Drives the terminal launch, the desktop launch, the launcher check and the removal session
 * against a fake machine root, where one fake program plays sudo, osascript and the helper. A test
 * writes the fakes' answers with conf(), launches, and then compares the returned status or error
 * with what the fakes left on disk: sudo's arguments, the script, the request bytes and the
 * helper's closing log. A missing file reads as empty, so an empty record shows that a step did
 * not run. The longer time limits go through Scaled, so waits and their bounds grow together on
 * slow builds.
 */
#include "internal/macnative/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "internal/base/base64.hpp"
#include "internal/macnative/desktop.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macnative/removal_session.hpp"
#include "internal/macnative/terminal.hpp"
#include "internal/macpackage/errors.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/testing/test_root.hpp"
#include "internal/sys/proc.hpp"
#include "tests/support/deadline.hpp"

namespace quinda::macnative {
namespace {

using maintenance::Request;

// Shared by the requests and kInstalled, so the answer names the operation that was asked for; a
// final removal status naming another one ends in ErrReconcile().
const std::string kLaunchOp = "0123456789abcdef0123456789abcdef";
const std::string kInstalled =
    R"({"schema_version":"quinda.maintenance-status.v1","state":"installed","operation_id":")" +
    kLaunchOp +
    R"(","target_version":"1.4.0","installed_version":"1.4.0","next_action":"none",)"
    R"("reason":"verified"})";
// Names no operation or version, yet both launch routes decode it as an answer to a request that
// has them.
const std::string kBusy =
    R"({"schema_version":"quinda.maintenance-status.v1","state":"busy","operation_id":null,)"
    R"("target_version":null,"installed_version":null,"next_action":"status","reason":"in_progress"})";

// A file that cannot be opened gives an empty string, which the tests use to show that a tool was
// not run.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default owner 501 equals the fixture's real user and console owner; a test that passes
// another owner breaks that match on purpose.
Request update(const std::string& schema = std::string(maintenance::kRequestSchemaV2),
               int64_t owner = 501) {
  return Request{schema, "update", kLaunchOp, "1.4.0", std::string(64, 'a'), 1000, owner};
}

// A machine root with the fake helper at its fixed path, fake sudo and
// osascript, and code-signing tools that accept it.
class Launchers : public ::testing::Test {
 protected:
  // Removal inherits this pair, so the tool is read again for that suite after the first suite has
  // freed its copy.
  static void SetUpTestSuite() { tool_ = new std::string(slurp(QUINDA_FAKE_TOOL)); }
  static void TearDownTestSuite() { delete tool_; }

  void SetUp() override {
    // The helper gets a file of its own, not a link, because a test changes the mode at this path
    // and must not reach the tool the other fakes link to.
    root_.File(std::string(kHelperPath), *tool_, 0755);
    root_.Dir("/fakebin", 0755);
    for (const char* name : {"sudo", "osascript"}) {
      ASSERT_EQ(::symlink(QUINDA_FAKE_TOOL, bin(name).c_str()), 0);
    }
    // The checks run before a launch want a passing signature and both architectures; cutting
    // lipo's answer to arm64 alone gives ErrPackage().
    root_.File("/fakebin/codesign", "#!/bin/sh\nexit 0\n", 0755);
    root_.File("/fakebin/lipo", "#!/bin/sh\necho 'x86_64 arm64'\n", 0755);
    root_.File("/console", "", 0600);
    root_.Chown("/console", 501);
    settings_.root = root_.Path();
    settings_.sudo = bin("sudo");
    settings_.osascript = bin("osascript");
    settings_.console = root_.Real("/console");
    settings_.verify.tools.codesign = bin("codesign");
    settings_.verify.tools.lipo = bin("lipo");
    // Matches the console's owner set above. DesktopAvailable() refuses once the two differ, as
    // with user 502 in DesktopOutcomes.
    settings_.real_uid = [] { return uid_t{501}; };
    // An empty fixed environment keeps the CI or SSH variables of the machine running the tests
    // from closing the desktop route.
    settings_.env = httpx::FixedEnvironment({});
    // Must follow the assignment of settings_.root, because conf() asks settings_ for the helper's
    // path.
    conf({});
  }

  std::string bin(const std::string& name) const { return root_.Real("/fakebin/" + name); }
  std::string helperDir() const { return root_.Real("/Library/Application Support/Quinda"); }
  // The fakes' answers; both the tools' folder and the helper's read them.
  void conf(std::map<std::string, std::string> values) {
    // emplace keeps a helper entry the caller passed. The text is built from this call's values
    // alone: {helper_mode: silent} becomes a helper line and a helper_mode line, with nothing
    // carried over from an earlier call.
    values.emplace("helper", settings_.HelperPath());
    std::string text;
    for (const auto& [k, v] : values) text += k + "=" + v + "\n";
    root_.File("/fakebin/fake.conf", text, 0644);
    root_.File("/Library/Application Support/Quinda/fake.conf", text, 0644);
  }
  std::string sudoLog() const { return slurp(bin("sudo.log")); }
  // The bytes the fake helper took from its standard input; a removal session adds its control
  // frame after the request.
  std::string frames() const { return slurp(helperDir() + "/request.frames"); }

  std::pair<maintenance::Status, Error> terminal(const Request& r, std::string* diag = nullptr,
                                                 int* starts = nullptr,
                                                 const Context& ctx = Context::Background()) {
    return TerminalLaunch(
        ctx, settings_,
        [diag](std::string_view s) {
          if (diag) *diag += s;
        },
        [starts](const ProcessIdentity& id) -> quinda::Status {
          if (starts) ++*starts;
          // A failing start callback leaves the outcome open, so a launcher reporting an
          // incomplete identity makes the launch itself fail.
          if (id.pid <= 0 || id.started_at.empty()) return Fail("no identity");
          return {};
        },
        r);
  }

  static std::string* tool_;
  quinda::testing::TestRoot root_;
  LaunchSettings settings_;
};

std::string* Launchers::tool_ = nullptr;

TEST_F(Launchers, TerminalRunsTheHelperThroughSudo) {
  // One answer holds a window-title sequence and the other a colour sequence, so both streams have
  // something to strip. The helper's line end is written as a backslash and n because a real
  // newline would end the entry in fake.conf.
  conf({{"helper_mode", "status"},
        {"status_payload", kInstalled},
        {"helper_stderr", "\x1b]0;title\x07warning\\n"},
        {"sudo_v_stderr", "\x1b[31mPassword accepted"}});
  std::string diag;
  int starts = 0;
  auto [status, err] = terminal(update(), &diag, &starts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.state, "installed");
  // sudo runs twice, but only the run that carries the helper is reported.
  EXPECT_EQ(starts, 1);
  // The first run may ask for a password; the second has -n, so it can only use the approval just
  // given and cannot prompt in the middle of a launch.
  EXPECT_EQ(sudoLog(), "-v\n-n -- " + settings_.HelperPath() + "\n");
  EXPECT_EQ(frames(), *maintenance::EncodeRequest(update()));
  // What sudo and the helper print reaches the terminal only sanitised.
  EXPECT_EQ(diag.find('\x1b'), std::string::npos) << diag;
  EXPECT_NE(diag.find("Password accepted"), std::string::npos) << diag;
  EXPECT_NE(diag.find("warning"), std::string::npos) << diag;
}

TEST_F(Launchers, TerminalOutcomes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> conf;
    const Error* want;  // nullptr: a decoded status
    bool exit_error;
  };
  // Output and exit code decide together. No output with a clean exit is an invalid answer, but
  // with exit 10 the outcome is open. Output of 8196 bytes still fits the cap and fails in
  // decoding, while 8197 passes the cap, which ends the copying with an error and so gives
  // ErrReconcile().
  const std::vector<Case> cases = {
      {"silent, exit 0", {{"helper_mode", "silent"}}, &maintenance::ErrInvalidRequest(), false},
      {"silent, exit 10",
       {{"helper_mode", "silent"}, {"helper_exit", "10"}},
       &ErrReconcile(),
       false},
      {"status, exit 10",
       {{"helper_mode", "status"}, {"status_payload", kBusy}, {"helper_exit", "10"}},
       nullptr,
       true},
      {"exactly 8196 bytes (no frame)",
       {{"helper_mode", "big"}},
       &maintenance::ErrInvalidRequest(),
       false},
      {"one byte more", {{"helper_mode", "big"}, {"big_extra", "1"}}, &ErrReconcile(), false},
      {"sudo refuses", {{"sudo_v_exit", "1"}}, &ErrApproval(), false},
  };
  // The frames file is removed before each launch and the refused approval is the last case, so
  // the check after the loop speaks of that case alone. A case added after it would spoil that
  // check.
  for (const auto& c : cases) {
    conf(c.conf);
    ::unlink((helperDir() + "/request.frames").c_str());
    auto [status, err] = terminal(update());
    if (c.want) {
      EXPECT_TRUE(err.Is(*c.want)) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(status.state, "busy") << c.name;
      // A non-zero exit does not discard a decoded status: the caller gets the busy state and the
      // exit error together.
      EXPECT_EQ(static_cast<bool>(err), c.exit_error) << c.name;
    }
  }
  EXPECT_EQ(frames(), "");  // the refused approval started nothing
}

TEST_F(Launchers, TerminalRequestChecksAndProtection) {
  // A version 2 request must be the user's own; version 1 carries owner 0 and is sent.
  EXPECT_TRUE(terminal(update(std::string(maintenance::kRequestSchemaV2), 502))
                  .second.Is(maintenance::ErrInvalidRequest()));
  conf({{"helper_mode", "status"}, {"status_payload", kBusy}});
  EXPECT_FALSE(terminal(update(std::string(maintenance::kRequestSchemaV1), 0)).second);
  EXPECT_EQ(frames(),
            *maintenance::EncodeRequest(update(std::string(maintenance::kRequestSchemaV1), 0)));
  // Group write permission on the helper is enough to fail the path check, before its signature is
  // looked at.
  root_.Chmod(std::string(kHelperPath), 0775);
  EXPECT_TRUE(terminal(update()).second.Is(ErrProtection()));
  // The mode has to be restored first, or the next launch would stop at ErrProtection() and never
  // reach the architecture check.
  root_.Chmod(std::string(kHelperPath), 0755);
  root_.File("/fakebin/lipo", "#!/bin/sh\necho 'arm64'\n", 0755);
  EXPECT_TRUE(terminal(update()).second.Is(macpackage::ErrPackage()));
}

TEST_F(Launchers, TerminalContextEnds) {
  // While sudo asks for approval: sudo is stopped, nothing else runs.
  // Scaled alike, so that a wait for sudo's end still outlasts the bound.
  conf({{"sudo_v_sleep_ms", std::to_string(testsupport::Scaled(std::chrono::seconds(5)).count())}});
  // Long enough for sudo to be running under a loaded sanitizer build.
  Context ctx =
      Context::Background().WithTimeout(testsupport::Scaled(std::chrono::milliseconds(1000)));
  // Unscaled, the context ends after 1 second and the call must be back within 3, which leaves 2
  // seconds for stopping sudo.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(terminal(update(), nullptr, nullptr, ctx).second.Is(ErrApproval()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Scaled(std::chrono::seconds(3)));
  EXPECT_EQ(frames(), "");

  // A helper that never answers in time: the outcome is open at once and the
  // helper is left to finish.
  conf({{"helper_mode", "hang"},
        {"hang_ms", std::to_string(testsupport::Scaled(std::chrono::milliseconds(700)).count())},
        {"status_payload", kBusy}});
  Context waiting = Context::Background().WithCancel();
  // The writer holds both flags by shared pointer because the helper's output tasks can outlive
  // the call. It marks a line as late only if it arrives after returned was set, so lines
  // forwarded during the launch do not count.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<bool>>(false);
  int starts = 0;
  // The caller gives up as soon as the helper has started.
  auto [status, err] = TerminalLaunch(
      waiting, settings_, [returned, late](std::string_view) { *late = late->load() || *returned; },
      [&](const ProcessIdentity&) -> quinda::Status {
        ++starts;
        // The clock restarts here, so the time spent on approval and start-up is not measured,
        // only how fast the launcher gives up. Cancelling inside the callback means the context
        // has ended before the launcher begins to wait.
        t0 = std::chrono::steady_clock::now();
        waiting.Cancel();
        return {};
      },
      update());
  *returned = true;
  EXPECT_TRUE(err.Is(ErrReconcile()));
  // The bound of 500 ms lies below the helper's 700 ms hang, so a launcher that waited for the
  // helper to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0,
            testsupport::Scaled(std::chrono::milliseconds(500)));
  EXPECT_EQ(starts, 1);
  // The helper runs on to its own end; what it prints then reaches no one.
  const auto logged =
      std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(3));
  while (slurp(helperDir() + "/removal.log").empty() && std::chrono::steady_clock::now() < logged) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slurp(helperDir() + "/removal.log"), "hang over\n");
  // Leaves time for a last line to travel through the forwarding task after the log was written;
  // checking at once could miss a late write.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(*late);
}

TEST_F(Launchers, DesktopScriptIsExact) {
  // The base64 alphabet has no quotes, backslashes or spaces, so the frame needs no escaping
  // inside the shell's single quotes or the script's double quotes.
  const std::string frame = *maintenance::EncodeRequest(update());
  // env -i clears whatever the administrator shell would pass on, leaving the helper exactly these
  // three variables. Its answer is encoded again so that binary frame bytes survive as script
  // text.
  const std::string command = "/usr/bin/printf '%s' '" + base64::StdEncode(frame) +
                              "' | /usr/bin/base64 -D | /usr/bin/env -i "
                              "PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C LC_ALL=C '" +
                              settings_.HelperPath() + "' | /usr/bin/base64";
  // AppleScript reports a user's cancel as error -128. The script turns it into a marker, which
  // lets the decoder tell a refusal, where nothing ran, from other failures, where the outcome is
  // open.
  const std::string want =
      "with timeout of 900 seconds\ntry\nset resultFrame to do shell script \"" + command +
      "\" with administrator privileges\nreturn \"QUINDA_MAINTENANCE_RESULT:\" & resultFrame\n"
      "on error errorText number errorNumber\n"
      "if errorNumber is -128 then return \"QUINDA_MAINTENANCE_CANCELED\"\n"
      "error \"Quinda administrator approval did not finish\" number errorNumber\nend try\n"
      "end timeout\n";
  EXPECT_EQ(*desktopScript(settings_, update()), want);

  conf({{"helper_mode", "status"}, {"status_payload", kInstalled}});
  int starts = 0;
  auto [status, err] = DesktopLaunch(
      Context::Background(), settings_, nullptr,
      [&](const ProcessIdentity&) -> quinda::Status {
        ++starts;
        return {};
      },
      update());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.state, "installed");
  EXPECT_EQ(starts, 1);
  // Ties the launch to the text checked above: osascript received the same script, and the helper
  // received the original frame after decoding.
  EXPECT_EQ(slurp(bin("script.txt")), want);
  EXPECT_EQ(frames(), frame);
  EXPECT_EQ(slurp(bin("sudo.log")), "");  // no sudo on this route
}

TEST_F(Launchers, DesktopOutcomes) {
  auto launch = [&](const Request& r = update()) {
    return DesktopLaunch(Context::Background(), settings_, nullptr, nullptr, r);
  };
  conf({{"osascript_mode", "cancel"}});
  EXPECT_TRUE(launch().second.Is(ErrApproval()));
  conf({{"osascript_mode", "fail"}});
  EXPECT_TRUE(launch().second.Is(ErrReconcile()));
  conf({{"helper_mode", "status"}, {"status_payload", kBusy}});
  auto [busy, err] = launch();
  // This route pairs a busy status with ErrInProgress(), whereas the terminal route returns the
  // same payload without an error when the helper exits with 0.
  EXPECT_TRUE(err.Is(maintenance::ErrInProgress()));
  EXPECT_EQ(busy.state, "busy");
  conf({{"helper_mode", "silent"}});
  // A silent helper leaves the outcome open here; on the terminal route a clean silent exit is
  // ErrInvalidRequest().
  EXPECT_TRUE(launch().second.Is(ErrReconcile()));
  EXPECT_TRUE(launch(update(std::string(maintenance::kRequestSchemaV1), 0))
                  .second.Is(maintenance::ErrInvalidRequest()));

  // Who may use the prompt at all.
  settings_.env = httpx::FixedEnvironment({{"CI", ""}});
  // A variable set to nothing does not count, but in the loop below the text "false" does: being
  // non-empty matters, not the meaning.
  EXPECT_TRUE(DesktopAvailable(settings_));
  for (const char* name :
       {"CI", "SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "BITBUCKET_BUILD_NUMBER"}) {
    settings_.env = httpx::FixedEnvironment({{name, "false"}});
    EXPECT_TRUE(DesktopAvailable(settings_).error().Is(ErrDesktopUnavailable())) << name;
  }
  settings_.env = httpx::FixedEnvironment({});
  settings_.real_uid = [] { return uid_t{502}; };
  EXPECT_TRUE(DesktopAvailable(settings_).error().Is(ErrDesktopUnavailable()));
  // User, console and request now agree on 0, so the refusal is for root itself and not for a
  // mismatch.
  settings_.real_uid = [] { return uid_t{0}; };
  root_.Chown("/console", 0);
  EXPECT_TRUE(launch(update(std::string(maintenance::kRequestSchemaV2), 0))
                  .second.Is(ErrDesktopUnavailable()));
}

TEST(DesktopResult, Decoding) {
  const std::string status_frame = *maintenance::FramePayloadBytes(kInstalled);
  const std::string good = "QUINDA_MAINTENANCE_RESULT:" + base64::StdEncode(status_frame) + "\n";
  EXPECT_FALSE(decodeDesktopResult(good).second);
  // White space around the marker is trimmed before it is compared.
  EXPECT_TRUE(decodeDesktopResult(" \nQUINDA_MAINTENANCE_CANCELED\t\n").second.Is(ErrApproval()));
  // Each of these may follow a helper that did run, so the answer is ErrReconcile() and not a
  // refusal. The last is well-formed base64, as 16392 is a multiple of four, and would decode to
  // 12294 zero bytes.
  for (const std::string& bad : {std::string("QUINDA_MAINTENANCE_RESULT:"), std::string("hello"),
                                 std::string("QUINDA_MAINTENANCE_RESULT:!!!"),
                                 "QUINDA_MAINTENANCE_RESULT:" + base64::StdEncode("not a frame"),
                                 "QUINDA_MAINTENANCE_RESULT:" + std::string(16392, 'A')}) {
    EXPECT_TRUE(decodeDesktopResult(bad).second.Is(ErrReconcile())) << bad.substr(0, 40);
  }
}

TEST_F(Launchers, LauncherActivity) {
  auto self = Identity(*settings_.processes, ::getpid());
  ASSERT_TRUE(self);
  // A recorded process is matched by its identity, not its name: this test program is no launcher,
  // yet it counts as active.
  EXPECT_TRUE(*LauncherActive(Context::Background(), settings_, *self));
  ProcessIdentity reused = *self;
  // The same pid with another start time stands for a number the system has given to a later
  // process, so both must match.
  reused.started_at = "1.000000";
  EXPECT_FALSE(*LauncherActive(Context::Background(), settings_, reused));

  // With nothing recorded, any running sudo counts.
  conf({{"sudo_v_sleep_ms", std::to_string(testsupport::Scaled(std::chrono::seconds(3)).count())}});
  // Keeps a sudo running in the background until the 500 ms limit kills it; the check for an
  // unrecorded launcher has to happen within that time, before the join.
  std::thread prompt([&] {
    (void)approve(
        Context::Background().WithTimeout(testsupport::Scaled(std::chrono::milliseconds(500))),
        settings_, true, nullptr);
  });
  bool seen = false;
  const auto until =
      std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(1));
  while (!seen && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto all = settings_.processes->All();
    // The parent check keeps a sudo started by someone else on this machine from being taken for
    // the one under test.
    for (const auto& p : *all) seen = seen || (p.comm == "sudo" && p.ppid == ::getpid());
  }
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*LauncherActive(Context::Background(), settings_, ProcessIdentity{}));
  prompt.join();
}

class Removal : public Launchers {
 protected:
  maintenance::RemovalRequest request() {
    auto self = Identity(*settings_.processes, ::getpid());
    maintenance::RemovalRequest r;
    r.operation_id = kLaunchOp;
    r.owner_uid = 501;
    // The request must name the process that starts the session; the same request with another
    // start time is refused with ErrInvalidRequest().
    r.caller = *self;
    r.expected_version = "1.4.0";
    r.expected_manifest = std::string(64, 'b');
    return r;
  }
  Result<std::unique_ptr<RemovalSession>> start(bool interactive = true) {
    return StartRemoval(Context::Background(), settings_, interactive, nullptr, request());
  }
  // Waits for the helper to log its end.
  std::string removalLog() {
    // The helper ends on its own after the session closes, so its log is polled. The file is read
    // at least once, and an empty string means nothing was logged in time.
    const auto until =
        std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(3));
    do {
      std::string log = slurp(helperDir() + "/removal.log");
      if (!log.empty()) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return "";
  }
};

TEST_F(Removal, ReadyCommitAndFinalStatus) {
  conf({{"helper_mode", "removal"}});
  auto session = start();
  ASSERT_TRUE(session) << session.error().Message();
  auto ready = (*session)->Ready();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->state, "ready");
  // The ready status can be taken only once, and so can the commit below, while Close may be
  // repeated.
  EXPECT_TRUE((*session)->Ready().error().Is(maintenance::ErrInvalidRequest()));
  auto removed = (*session)->Commit(Context::Background());
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->state, "removed");
  EXPECT_TRUE(
      (*session)->Commit(Context::Background()).error().Is(maintenance::ErrInvalidRequest()));
  EXPECT_TRUE((*session)->Close());
  EXPECT_TRUE((*session)->Close());
  // Request and commit travel as two frames over one input stream to one helper, which is why
  // sudo's log shows a single privileged run.
  EXPECT_EQ(frames(), *maintenance::EncodeRemovalRequest(request()) +
                          *maintenance::EncodeRemovalControl(maintenance::kRemovalSchema,
                                                             "user_cleanup_verified", kLaunchOp));
  EXPECT_EQ(removalLog(), "removed\n");
  EXPECT_EQ(sudoLog(), "-v\n-n -- " + settings_.HelperPath() + "\n");
}

TEST_F(Removal, CloseWithoutCommitRemovesNothing) {
  conf({{"helper_mode", "removal"}});
  auto session = start(false);
  ASSERT_TRUE(session);
  ASSERT_EQ((*session)->Ready()->state, "ready");
  EXPECT_TRUE((*session)->Close());
  // Closing ends the helper's input without a control frame, and the helper takes that as an order
  // to remove nothing.
  EXPECT_EQ(removalLog(), "closed without commit\n");
  EXPECT_TRUE((*session)->Ready().error().Is(maintenance::ErrInvalidRequest()));
  // Without interaction the approval itself carries -n, so sudo fails instead of asking for a
  // password.
  EXPECT_EQ(sudoLog(), "-n -v\n-n -- " + settings_.HelperPath() + "\n");
}

TEST_F(Removal, RefusalsAndForeignAnswers) {
  auto wrong = request();
  wrong.caller.started_at = "1.000000";
  EXPECT_TRUE(StartRemoval(Context::Background(), settings_, true, nullptr, wrong)
                  .error()
                  .Is(maintenance::ErrInvalidRequest()));
  conf({{"helper_mode", "removal"}, {"sudo_nv_exit", "1"}});
  EXPECT_TRUE(start(false).error().Is(ErrApproval()));
  // Covers both refusals above: neither the wrong caller nor the failed approval got as far as the
  // helper.
  EXPECT_EQ(frames(), "");

  conf({{"helper_mode", "removal"}, {"first_state", "busy"}});
  auto busy = start();
  ASSERT_TRUE(busy);
  auto first = (*busy)->Ready();
  ASSERT_TRUE(first);
  // Busy arrives as a status and not as an error, so a caller must look at the state before it
  // commits; Commit refuses in any case.
  EXPECT_EQ(first->state, "busy");
  EXPECT_TRUE((*busy)->Commit(Context::Background()).error().Is(maintenance::ErrInvalidRequest()));
  // The helper has gone: the next read ends with the pipe, not the time limit.
  EXPECT_TRUE((*busy)->Ready().error().Is(ErrReconcile()));

  // The first answer is fine and only the final one names another operation. By then the commit
  // has been sent, so the mismatch leaves the outcome open.
  conf({{"helper_mode", "removal"}, {"final_operation", std::string(32, 'f')}});
  auto foreign = start();
  ASSERT_TRUE(foreign);
  ASSERT_TRUE((*foreign)->Ready());
  EXPECT_TRUE((*foreign)->Commit(Context::Background()).error().Is(ErrReconcile()));
}

}  // namespace
}  // namespace quinda::macnative
