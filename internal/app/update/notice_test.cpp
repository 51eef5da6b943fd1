/*
 * Checks which commands may carry the update notice, that one published version is announced once,
 * and that a slow release site cannot hold a command up. NoticeApp puts an App on pseudo-terminals
 * with its own environment and looks commands up by path, while StampedBuild sets the global build
 * version that eligibility depends on. The QuietCheck tests publish to a fake release site, hand
 * the fixture's service to the App and read the notice back. Output and error have separate
 * terminals, so each can be drained and compared alone.
 */
#include "internal/app/update/notice.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/app/shell/streams.hpp"
#include "internal/app/update/maintenance.hpp"
#include "internal/output/sink.hpp"
#include "internal/output/terminal_testing.hpp"
#include "internal/updatecheck/site_testing.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::app {
namespace {

using Env = std::map<std::string, std::string>;

// A stamped build for the test's lifetime.
struct StampedBuild {
  // Member initializers run before the constructor body, so this holds the version from before the
  // stamp. Nested stamps unwind in order: in Eligibility the inner one saves "1.3.0" and puts it
  // back before the outer one restores the first value.
  std::string saved = buildVersion;
  explicit StampedBuild(std::string v) { buildVersion = std::move(v); }
  ~StampedBuild() { buildVersion = saved; }
};

// An App whose streams are terminals (or not), in an output mode, with an
// environment of its own, and its finished command tree.
struct NoticeApp {
  // Declared first and so destroyed last, after the App whose streams were built on their slave
  // ends.
  output::testing::PseudoTerminal term, errTerm;
  std::unique_ptr<App> app = std::make_unique<App>();
  // Destroyed before app, which matters because commands may hold a reference to the App in their
  // run functions, as the settings command does.
  std::unique_ptr<cli::Command> root;
  std::unique_ptr<cli::Command> later;

  NoticeApp(const std::string& mode, Env env, bool terminals = true) {
    app->In = std::make_shared<FdInput>(term.slave());
    // Turning terminals off replaces standard output alone; input and error stay terminals, so
    // such a case tests one condition. The explicit shared_ptr type gives both arms of the
    // conditional a common type.
    app->Out = terminals
                   ? std::shared_ptr<output::Sink>(std::make_shared<output::FdSink>(term.slave()))
                   : std::make_shared<output::StringSink>();
    app->Err = std::make_shared<output::FdSink>(errTerm.slave());
    // The map is captured by value because the function outlives the constructor's argument. A
    // variable set to nothing comes back as an empty string and a missing one as nullopt, so the
    // two remain distinguishable.
    app->environment = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    root = app->Root();
    // The groups whose commands land with other parts of the program, as
    // the tree will carry them.
    auto mcp = std::make_unique<cli::Command>("mcp");
    for (const char* name : {"show", "edit", "serve"})
      mcp->AddCommand(std::make_unique<cli::Command>(name));
    auto config = std::make_unique<cli::Command>("config");
    // The case with the path mcp, setup finds its command through this alias; without it the
    // lookup would fail.
    config->SetAliases({"setup"});
    mcp->AddCommand(std::move(config));
    later = std::make_unique<cli::Command>("quinda");
    later->AddCommand(std::move(mcp));
    auto pipeline = std::make_unique<cli::Command>("pipeline");
    pipeline->AddCommand(std::make_unique<cli::Command>("list"));
    later->AddCommand(std::move(pipeline));
    // As flag parsing and the root's pre-run leave it for a command.
    app->OutputMode = mode;
    (void)root->PersistentPreRun()(*root, {});
  }
  // The App's own tree is searched first, so a command there wins over one of the same path in
  // later. A path found in neither records a failure and yields the root, which keeps the
  // reference valid and lets the test go on.
  cli::Command& command(std::vector<std::string> path) {
    cli::Command* c = find(root.get(), path);
    if (c == nullptr) c = find(later.get(), path);
    if (c == nullptr) ADD_FAILURE() << "no command " << path.back();
    return c ? *c : *root;
  }
  // Goes down one level per word and gives up at the first word without a child. An empty path
  // returns the starting command.
  static cli::Command* find(cli::Command* c, const std::vector<std::string>& path) {
    for (const auto& w : path) {
      c = c->Child(w);
      if (c == nullptr) return nullptr;
    }
    return c;
  }
};

TEST(QuietNotice, Eligibility) {
  StampedBuild stamped("1.3.0");
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::string mode = "auto";
    Env env = {};
    bool terminals = true;
    bool want;
  };
  // Rows spell out every member because want comes last and has no default. The two closing values
  // are terminals and want: "true, false" means real terminals but no notice.
  const std::vector<Case> cases = {
      {"pr view", {"pr", "view"}, "auto", {}, true, true},
      {"pr view, text", {"pr", "view"}, "text", {}, true, true},
      {"pr view, json", {"pr", "view"}, "json", {}, true, false},
      {"pr view, output not a terminal", {"pr", "view"}, "auto", {}, false, false},
      {"CI set", {"pr", "view"}, "auto", {{"CI", "1"}}, true, false},
      {"CI empty", {"pr", "view"}, "auto", {{"CI", ""}}, true, true},
      {"build service", {"pr", "view"}, "auto", {{"BITBUCKET_BUILD_NUMBER", "7"}}, true, false},
      {"checks disabled", {"pr", "view"}, "auto", {{"QUINDA_NO_UPDATE_CHECK", "1"}}, true, false},
      {"disabled only by 1",
       {"pr", "view"},
       "auto",
       {{"QUINDA_NO_UPDATE_CHECK", "true"}},
       true,
       true},
      {"context show", {"context", "show"}, "auto", {}, true, true},
      {"pipeline list", {"pipeline", "list"}, "auto", {}, true, true},
      {"capabilities", {"capabilities"}, "auto", {}, true, true},
      {"mcp show", {"mcp", "show"}, "auto", {}, true, true},
      {"mcp setup, an alias of config", {"mcp", "setup"}, "auto", {}, true, true},
      {"mcp serve", {"mcp", "serve"}, "auto", {}, true, false},
      {"the pr group", {"pr"}, "auto", {}, true, false},
      {"update", {"update"}, "auto", {}, true, false},
      {"login", {"login"}, "auto", {}, true, false},
      {"auth status", {"auth", "status"}, "auto", {}, true, false},
      {"api list", {"api", "list"}, "auto", {}, true, false},
      {"version", {"version"}, "auto", {}, true, false},
      {"uninstall", {"uninstall"}, "auto", {}, true, false},
  };
  for (const auto& c : cases) {
    // A new App per row keeps one row's mode and environment out of the next.
    NoticeApp t(c.mode, c.env, c.terminals);
    ASSERT_TRUE(t.term.ok());
    EXPECT_EQ(quietUpdateEligible(*t.app, t.command(c.path)), c.want) << c.name;
  }
  // The same command and mode were eligible under "1.3.0", so the refusal here comes from the
  // build version.
  StampedBuild dev("dev");
  NoticeApp t("auto", {});
  EXPECT_FALSE(quietUpdateEligible(*t.app, t.command({"pr", "view"})));
}

class QuietCheck : public updatecheck::testing::ReleaseSiteTest {};

TEST_F(QuietCheck, OneNoticePerPublishedVersion) {
  StampedBuild stamped("1.3.0");
  Publish("1.4.0");
  // The release was checked a moment ago; the quiet check needs no request.
  auto svc = MacService();
  ASSERT_FALSE(svc->Check(Context::Background(), true).second);
  // Counted after the first check has made its requests, so an equal count later shows that the
  // quiet checks sent none.
  const auto requests = site_->Requests().size();

  NoticeApp t("auto", {});
  t.app->updates = svc;
  quietUpdateCheckWith(*t.app, Context::Background(), t.command({"pr", "view"}));
  EXPECT_EQ(t.errTerm.Drain(),
            "\nQuinda 1.4.0 is available. See https://tarnwick.software/quinda/install#updates "
            "when you want to update.\n");
  EXPECT_EQ(t.term.Drain(), "");  // standard output is untouched
  // The fixture's clock has not moved since the first call, so the notice stays withheld although
  // 1.4.0 is still newer than 1.3.0.
  quietUpdateCheckWith(*t.app, Context::Background(), t.command({"pr", "view"}));
  EXPECT_EQ(t.errTerm.Drain(), "");  // once per 7 days
  EXPECT_EQ(site_->Requests().size(), requests);

  // An ineligible command never asks at all.
  NoticeApp json("json", {});
  json.app->updates = MacService();
  // Eight days exceed both the daily check interval and the seven days between notices, so neither
  // can explain the silence and the unchanged request count below.
  clock_.Set(clock_.Now() + std::chrono::hours(24 * 8));
  quietUpdateCheckWith(*json.app, Context::Background(), json.command({"pr", "view"}));
  EXPECT_EQ(json.errTerm.Drain(), "");
  EXPECT_EQ(site_->Requests().size(), requests);
}

TEST_F(QuietCheck, StaysWithinItsBudget) {
  StampedBuild stamped("1.3.0");
  Publish("1.4.0", std::chrono::milliseconds(3000));
  NoticeApp t("auto", {});
  t.app->updates = MacService();
  const auto start = std::chrono::steady_clock::now();
  quietUpdateCheckWith(*t.app, Context::Background(), t.command({"pr", "view"}));
  // Measured in real time, not on the fixture's clock. The bound lies well above the 200 ms budget
  // to tolerate a slow machine, yet at half the 3000 ms delay, so waiting for the reply would fail
  // the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(t.errTerm.Drain(), "");
}

}  // namespace
}  // namespace quinda::app
