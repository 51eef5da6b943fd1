/*
 * Tests the command tree, mostly through Execute and Find. Fixture builds a small tree whose run
 * steps write lines to a log, so a test runs argument words and then compares the log, the bound
 * option variables, the captured output and the error's type. Other tests call the validators,
 * Command's lookups, Walk and VisitEach directly. DeferredTree counts how often each group's
 * children are built, which shows both that a build happens when needed and that it happens no
 * more than once.
 */
#include "internal/cli/execute.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "internal/cli/help.hpp"

namespace quinda::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// prog
//   pr (group)          persistent --repo
//     view <pr-id>      alias show, ExactArgs(1)
//     list              local --limit
//   version             NoArgs
//   mcp (group)
//     config            alias setup
struct Fixture {
  Command root{"prog"};
  StringOutput out, err;
  std::vector<std::string> log;
  // Bound to --output and --repo. Registering a flag writes its default through the pointer, so
  // output holds "auto" before anything is parsed.
  std::string output, repo;

  // The log line names the command being run, not the one that holds the hook: a root hook logs
  // "root-ppre:version". The step keeps this, so the fixture must not be copied or moved once
  // built.
  RunFunc Record(std::string what) {
    return [this, what](Command& cmd, const std::vector<std::string>& args) -> Status {
      std::string line = what + ":" + cmd.Name();
      for (const auto& a : args) line += " " + a;
      log.push_back(line);
      return {};
    };
  }

  Fixture() {
    root.SetOut(&out).SetErr(&err);
    root.PersistentFlags().String("output", 'o', "auto", "format", &output);
    Command& pr = root.Add("pr");
    pr.SetShort("Pull requests");
    pr.PersistentFlags().String("repo", 0, "", "repository", &repo);
    Command& view = pr.Add("view");
    view.SetPattern("<pr-id>").SetAliases({"show"}).SetArgs(ExactArgs(1)).SetRun(Record("run"));
    Command& list = pr.Add("list");
    list.Flags().Int("limit", 'L', 30, "how many");
    list.SetArgs(NoArgs()).SetRun(Record("run"));
    root.Add("version").SetArgs(NoArgs()).SetRun(Record("run"));
    Command& mcp = root.Add("mcp");
    mcp.Add("config").SetAliases({"setup"}).SetRun(Record("run"));
    mcp.Add("serve").SetRun(Record("run"));
  }

  Status Run(std::vector<std::string> args) { return Execute(root, args); }
};

// Command words vanish from the rest, while options keep their place in it. In the long case
// --output is looked up at the root, --repo at pr and -L at list, each taking the word after it,
// so "json" and "w/r" are never tried as command names.
TEST(Find, FollowsNamesAndAliasesPastOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "prog", {}},
      {{"pr", "view", "12"}, "prog pr view", {"12"}},
      {{"pr", "show", "12"}, "prog pr view", {"12"}},
      {{"mcp", "setup"}, "prog mcp config", {}},
      {{"-o", "json", "pr", "list"}, "prog pr list", {"-o", "json"}},
      {{"--output", "json", "pr", "--repo", "w/r", "list", "-L", "5"},
       "prog pr list",
       {"--output", "json", "--repo", "w/r", "-L", "5"}},
      {{"--output=json", "pr", "list"}, "prog pr list", {"--output=json"}},
      {{"-ojson", "pr"}, "prog pr", {"-ojson"}},
      {{"pr", "bogus", "list"}, "prog pr", {"bogus", "list"}},
      {{"pr", "view", "list"}, "prog pr view", {"list"}},
      {{"pr", "--", "list"}, "prog pr", {"--", "list"}},
      {{"bogus"}, "prog", {"bogus"}},
  };
  // The walk ends at the first unmatched word: after "bogus" the word "list" stays an argument
  // although pr has such a child.
  for (const Case& c : cases) {
    Fixture f;
    Found found = Find(f.root, c.args);
    EXPECT_EQ(found.command->CommandPath(), c.path) << ::testing::PrintToString(c.args);
    EXPECT_THAT(found.args, ElementsAreArray(c.rest)) << ::testing::PrintToString(c.args);
  }
}

TEST(Execute, RunsTheCommandWithInheritedOptionsInterspersed) {
  Fixture f;
  // Find stops at 12, which names no child of view, and passes "-o json" on unread. ParseFlags
  // then sets both options wherever they stand and leaves 12 as the one positional that
  // ExactArgs(1) wants.
  ASSERT_TRUE(f.Run({"pr", "view", "--repo", "w/r", "12", "-o", "json"}).has_value());
  EXPECT_THAT(f.log, ElementsAre("run:view 12"));
  EXPECT_EQ(f.repo, "w/r");
  EXPECT_EQ(f.output, "json");
  EXPECT_EQ(f.out.Text(), "");
  EXPECT_EQ(f.err.Text(), "");
}

TEST(Execute, PassesTheContextToEveryCommand) {
  Fixture f;
  Context ctx = Context::Background().WithCancel();
  bool seen_cancel = false;
  // Execute takes ctx by value, so cancelling the test's copy inside the run step shows that both
  // copies share one cancel state, and that version reads the context set on the root.
  f.root.Child("version")->SetRun([&](Command& cmd, const std::vector<std::string>&) -> Status {
    ctx.Cancel();
    seen_cancel = cmd.Ctx().Err().Is(Canceled());
    return {};
  });
  ASSERT_TRUE(Execute(f.root, {"version"}, ctx).has_value());
  EXPECT_TRUE(seen_cancel);
}

TEST(Execute, UnknownWordAtAGroupGoesToItsValidator) {
  Fixture f;
  // pr sets no validator, so the default one judges the word. Validation precedes the run-step
  // test in ExecuteCommand, which is why the result is an error and not pr's help.
  Status s = f.Run({"pr", "bogus"});
  ASSERT_FALSE(s.has_value());
  const auto* unknown = s.error().As<UnknownCommandError>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Word(), "bogus");
  EXPECT_EQ(unknown->CommandPath(), "prog pr");
  EXPECT_EQ(s.error().Message(), "unknown command \"bogus\" for \"prog pr\"");

  // A validator the program sets sees the word.
  std::vector<std::string> seen;
  f.root.Child("pr")->SetArgs([&](Command&, const std::vector<std::string>& args) -> Status {
    seen = args;
    return Fail("mine");
  });
  s = f.Run({"pr", "bogus", "x"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "mine");
  EXPECT_THAT(seen, ElementsAre("bogus", "x"));
  EXPECT_THAT(f.log, ElementsAre());
}

TEST(Execute, GroupWithoutRunStepPrintsItsHelp) {
  Fixture f;
  ASSERT_TRUE(f.Run({"pr"}).has_value());
  EXPECT_THAT(f.out.Text(), HasSubstr("Usage:\n  prog pr [command]\n"));
  f.out.Clear();
  ASSERT_TRUE(f.Run({}).has_value());
  EXPECT_THAT(f.out.Text(), HasSubstr("prog [command]"));
}

TEST(Execute, HelpFlagPrintsHelpAndRunsNothing) {
  // Help is decided after parsing but before validation and hooks, so the extra words never reach
  // ExactArgs(1) and the pre-run isn't called. In the last case --help precedes the command words;
  // Find carries it along, and view's parse is the one that sees it.
  for (std::vector<std::string> args : {std::vector<std::string>{"pr", "view", "--help"},
                                        {"pr", "view", "-h"},
                                        {"pr", "view", "-h", "too", "many", "args"},
                                        {"--help", "pr", "view"}}) {
    Fixture f;
    bool pre = false;
    f.root.SetPersistentPreRun([&](Command&, const std::vector<std::string>&) -> Status {
      pre = true;
      return {};
    });
    ASSERT_TRUE(f.Run(args).has_value()) << ::testing::PrintToString(args);
    EXPECT_THAT(f.out.Text(), HasSubstr("Usage:\n  prog pr view <pr-id> [flags]\n"));
    EXPECT_FALSE(pre);
    EXPECT_THAT(f.log, ElementsAre());
  }
  Fixture f;
  // "--help=false" sets the flag to false, so it counts as no request and 1 reaches the run step.
  ASSERT_TRUE(f.Run({"pr", "view", "--help=false", "1"}).has_value());
  EXPECT_THAT(f.log, ElementsAre("run:view 1"));
}

TEST(Execute, FlagErrorsGoThroughTheNearestHandler) {
  Fixture f;
  std::vector<std::string> seen;
  // cmd is the command whose options failed, not the holder of the handler, so seen records both:
  // the prefix tells which handler ran and the path for which command.
  f.root.SetFlagErrorFunc([&](Command& cmd, const Error& e) -> Error {
    seen.push_back("root@" + cmd.CommandPath());
    if (e.Is(HelpRequested())) return e;
    return Error::WithText("root handled", e);
  });
  f.root.Child("mcp")->SetFlagErrorFunc([&](Command& cmd, const Error& e) -> Error {
    seen.push_back("mcp@" + cmd.CommandPath());
    return Error::WithText("mcp handled", e);
  });

  Status s = f.Run({"pr", "list", "--limit", "x"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "root handled");
  // WithText changes the message but keeps the cause, so the FlagError and its kind can be had
  // from the wrapped error.
  ASSERT_NE(s.error().As<FlagError>(), nullptr);
  EXPECT_EQ(s.error().As<FlagError>()->Kind(), FlagErrorKind::kInvalidValue);

  s = f.Run({"mcp", "config", "--bogus"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "mcp handled");

  // The help request reaches the handler too; given back, it prints help.
  ASSERT_TRUE(f.Run({"version", "--help"}).has_value());
  EXPECT_THAT(seen, ElementsAre("root@prog pr list", "mcp@prog mcp config", "root@prog version"));
  EXPECT_THAT(f.out.Text(), HasSubstr("prog version [flags]"));
}

TEST(Execute, WithoutAHandlerTheFlagErrorComesBackUnchanged) {
  Fixture f;
  // --output is the last word, so no value is left for it. The name in the error comes from the
  // flag that was found, without the dashes.
  Status s = f.Run({"version", "--output"});
  ASSERT_FALSE(s.has_value());
  const FlagError* fe = s.error().As<FlagError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Kind(), FlagErrorKind::kNeedsValue);
  EXPECT_EQ(fe->Name(), "output");
  EXPECT_EQ(f.err.Text(), "");  // the parser stays silent
}

TEST(Execute, HookOrderAndNearestPersistentHook) {
  Fixture f;
  f.root.SetPersistentPreRun(f.Record("root-ppre"));
  f.root.SetPersistentPostRun(f.Record("root-ppost"));
  Command& pr = *f.root.Child("pr");
  pr.SetPersistentPreRun(f.Record("pr-ppre"));
  Command& view = *pr.Child("view");
  view.SetPreRun(f.Record("pre")).SetPostRun(f.Record("post"));

  ASSERT_TRUE(f.Run({"pr", "view", "7"}).has_value());
  // pr's persistent pre-run shadows the root's; the root's post-run is the nearest.
  EXPECT_THAT(f.log, ElementsAre("pr-ppre:view 7", "pre:view 7", "run:view 7", "post:view 7",
                                 "root-ppost:view 7"));

  f.log.clear();
  ASSERT_TRUE(f.Run({"version"}).has_value());
  EXPECT_THAT(f.log, ElementsAre("root-ppre:version", "run:version", "root-ppost:version"));
}

TEST(Execute, AFailingStepStopsTheChain) {
  struct Case {
    std::string failing;
    std::vector<std::string> want;
  } cases[] = {
      {"ppre", {"ppre"}},
      {"pre", {"ppre", "pre"}},
      {"run", {"ppre", "pre", "run"}},
      {"post", {"ppre", "pre", "run", "post"}},
  };
  // Each want is the chain up to and including the failing step. "ppost" is in none of them,
  // because a failing post-run also ends the chain before the persistent post-run.
  for (const Case& c : cases) {
    Fixture f;
    std::vector<std::string> log;
    // name and failing are copied into the step, which outlives this call; log is taken by
    // reference so that all steps write to one list.
    auto step = [&](std::string name) -> RunFunc {
      return
          [&log, name, failing = c.failing](Command&, const std::vector<std::string>&) -> Status {
            log.push_back(name);
            if (name == failing) return Fail(name + " failed");
            return {};
          };
    };
    Command& v = *f.root.Child("version");
    f.root.SetPersistentPreRun(step("ppre")).SetPersistentPostRun(step("ppost"));
    v.SetPreRun(step("pre")).SetRun(step("run")).SetPostRun(step("post"));
    Status s = f.Run({"version"});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.failing + " failed");
    EXPECT_THAT(log, ElementsAreArray(c.want));
  }
}

TEST(Execute, ValidatorRunsBeforeHooks) {
  Fixture f;
  f.root.SetPersistentPreRun(f.Record("ppre"));
  // view gets no argument here, and the empty log shows that the count was refused before the
  // persistent pre-run.
  Status s = f.Run({"pr", "view"});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().As<ArgumentCountError>(), nullptr);
  EXPECT_EQ(s.error().Message(), "accepts 1 arg(s), received 0");
  EXPECT_THAT(f.log, ElementsAre());
}

TEST(Execute, PrintsItsOwnReportOnlyWhenAsked) {
  Fixture f;
  f.root.SetSilenceErrors(false);
  // Only the error line is let through at first, so the exact comparison also shows that no usage
  // text follows it.
  ASSERT_FALSE(f.Run({"version", "extra"}).has_value());
  EXPECT_EQ(f.err.Text(), "Error: unknown command \"extra\" for \"prog version\"\n");
  f.err.Clear();
  f.root.SetSilenceUsage(false);
  ASSERT_FALSE(f.Run({"version", "extra"}).has_value());
  EXPECT_THAT(f.err.Text(), HasSubstr("Usage:\n  prog version [flags]\n"));
}

TEST(Execute, DoubleDashMakesTheRestPositional) {
  Fixture f;
  f.root.Child("mcp")->Child("serve")->SetArgs(ArbitraryArgs());
  // The word a ends Find's walk and "--" ends ParseFlags' options, so "--output" and "-h" arrive
  // as plain words: output keeps its default and no help is printed. The "--" itself is missing
  // from the logged arguments.
  ASSERT_TRUE(f.Run({"mcp", "serve", "a", "--", "--output", "-h"}).has_value());
  EXPECT_THAT(f.log, ElementsAre("run:serve a --output -h"));
  EXPECT_EQ(f.output, "auto");
}

TEST(Validators, Table) {
  struct Case {
    const char* name;
    ArgsValidator v;
    size_t n;
    bool ok;
    const char* message;
  } cases[] = {
      {"no args, none", NoArgs(), 0, true, ""},
      {"no args, one", NoArgs(), 1, false, "unknown command \"a0\" for \"prog\""},
      {"arbitrary", ArbitraryArgs(), 5, true, ""},
      {"exact ok", ExactArgs(2), 2, true, ""},
      {"exact few", ExactArgs(2), 1, false, "accepts 2 arg(s), received 1"},
      {"exact many", ExactArgs(2), 3, false, "accepts 2 arg(s), received 3"},
      {"min ok", MinimumNArgs(1), 4, true, ""},
      {"min few", MinimumNArgs(2), 1, false, "requires at least 2 arg(s), only received 1"},
      {"max ok", MaximumNArgs(1), 1, true, ""},
      {"max many", MaximumNArgs(1), 2, false, "accepts at most 1 arg(s), received 2"},
      {"range low", RangeArgs(1, 2), 0, false, "accepts between 1 and 2 arg(s), received 0"},
      {"range ok", RangeArgs(1, 2), 2, true, ""},
      {"range high", RangeArgs(1, 2), 3, false, "accepts between 1 and 2 arg(s), received 3"},
      {"all", MatchAll({MinimumNArgs(1), MaximumNArgs(1)}), 2, false,
       "accepts at most 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    Command cmd("prog");
    std::vector<std::string> args;
    for (size_t i = 0; i < c.n; ++i) args.push_back("a" + std::to_string(i));
    // The validators are called without a tree or a parse. MatchAll gives the error of the part
    // that failed: two words pass the minimum of 1 and break the maximum of 1.
    Status s = c.v(cmd, args);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(s.error().Message(), c.message) << c.name;
    }
  }
}

TEST(Command, DefaultValidatorRefusesWordsOnlyWhereThereAreSubcommands) {
  Command root("prog");
  Command& leaf = root.Add("leaf");
  // A leaf accepts any words by default; a command with children refuses them, since such a word
  // is an unknown subcommand. No words at all must pass, or a bare group could not get as far as
  // printing its help.
  EXPECT_TRUE(leaf.ValidateArgs({"a", "b"}).has_value());
  EXPECT_FALSE(root.ValidateArgs({"a"}).has_value());
  EXPECT_TRUE(root.ValidateArgs({}).has_value());
}

TEST(Command, PersistentFlagsAreInheritedAndShadowedByNearerOnes) {
  Command root("prog");
  root.PersistentFlags().String("output", 'o', "auto", "root output");
  root.PersistentFlags().Bool("debug", 'd', false, "debug");
  Command& mid = root.Add("mid");
  mid.PersistentFlags().String("output", 0, "text", "mid output");
  Command& leaf = mid.Add("leaf");
  leaf.Flags().Int("n", 'n', 0, "n");

  EXPECT_EQ(leaf.LookupFlag("output")->Usage(), "mid output");
  // The shadowed root flag's letter goes with it.
  EXPECT_EQ(leaf.LookupShortFlag('o'), nullptr);
  EXPECT_EQ(leaf.LookupShortFlag('d')->Name(), "debug");
  std::vector<std::string> names;
  for (Flag* f : leaf.InheritedFlags()) names.push_back(f->Name() + "=" + f->DefaultText());
  // debug comes from the root and output from mid, each name once and in name order. The defaults
  // are shown as text, hence "false".
  EXPECT_THAT(names, ElementsAre("debug=false", "output=text"));
  names.clear();
  for (Flag* f : mid.LocalFlags()) names.push_back(f->Name());
  EXPECT_THAT(names, ElementsAre("output"));
}

TEST(Command, ChildrenStayInNameOrderAndWalkVisitsParentsFirst) {
  Command root("prog");
  root.Add("zeta").Add("b");
  root.Add("alpha");
  root.Child("zeta")->Add("a");
  root.Add("mid").SetHidden();
  std::vector<std::string> order;
  Walk(root, [&](Command& c) { order.push_back(c.CommandPath()); });
  EXPECT_THAT(order, ElementsAre("prog", "prog alpha", "prog mid", "prog zeta", "prog zeta a",
                                 "prog zeta b"));
  // mid is hidden, so it is left out here although Walk visits it.
  EXPECT_EQ(root.VisibleChildren().size(), 2u);
  // Renaming moves the child to its new place, so zz is last after zeta; the old order would have
  // left it first.
  root.Child("alpha")->SetName("zz");
  EXPECT_EQ(root.Children().back()->Name(), "zz");
  EXPECT_NE(root.RemoveCommand("zz"), nullptr);
  EXPECT_EQ(root.Child("zz"), nullptr);
}

TEST(Command, StreamsComeFromTheNearestAncestor) {
  Command root("prog");
  Command& mid = root.Add("mid");
  Command& leaf = mid.Add("leaf");
  StringOutput a, b;
  std::istringstream in("typed");
  EXPECT_EQ(&leaf.Out(), &StandardOutput());
  EXPECT_EQ(&leaf.Err(), &StandardError());
  // Set after leaf was added: the streams are looked up when asked for, so leaf sees them without
  // being told. For errors mid answers before the root does.
  root.SetOut(&a).SetErr(&a).SetIn(&in);
  mid.SetErr(&b);
  EXPECT_EQ(&leaf.Out(), &a);
  EXPECT_EQ(&leaf.Err(), &b);
  EXPECT_EQ(&leaf.In(), &in);
}

TEST(Command, FindByPathStopsAtTheDeepestMatch) {
  Fixture f;
  size_t used = 0;
  // used counts the words matched: an alias counts like a name, and the second walk stops at
  // "nope" without trying "view", leaving 1.
  EXPECT_EQ(f.root.FindByPath({"pr", "show"}, &used).CommandPath(), "prog pr view");
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(f.root.FindByPath({"pr", "nope", "view"}, &used).CommandPath(), "prog pr");
  EXPECT_EQ(used, 1u);
}

TEST(HelpCommand, PrintsTheNamedCommandsHelpOrReportsTheUnknownWord) {
  Fixture f;
  AddHelpCommand(f.root);
  // pr and list are arguments of help here, since help has no such children; its run step looks
  // them up in the tree.
  ASSERT_TRUE(f.Run({"help", "pr", "list"}).has_value());
  EXPECT_THAT(f.out.Text(), HasSubstr("prog pr list [flags]"));
  EXPECT_THAT(f.out.Text(), HasSubstr("-L, --limit int"));

  Status s = f.Run({"help", "pr", "nope"});
  ASSERT_FALSE(s.has_value());
  const auto* unknown = s.error().As<UnknownCommandError>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->CommandPath(), "prog pr");
  EXPECT_EQ(unknown->Word(), "nope");

  f.out.Clear();
  ASSERT_TRUE(f.Run({"help"}).has_value());
  EXPECT_THAT(f.out.Text(), HasSubstr("Available Commands:"));

  // Its run step can be replaced.
  Command& help = *f.root.Child("help");
  help.SetRun(
      [](Command& cmd, const std::vector<std::string>&) { return cmd.Out().Write("mine"); });
  f.out.Clear();
  ASSERT_TRUE(f.Run({"help", "pr"}).has_value());
  EXPECT_EQ(f.out.Text(), "mine");
}

}  // namespace
}  // namespace quinda::cli

namespace quinda::cli {
namespace {

TEST(Tree, AddingANameThatIsTakenReplacesTheOldChild) {
  Command root("prog");
  int ran = 0;
  root.Add("api").SetRun([&](Command&, const std::vector<std::string>&) {
    ran = 1;
    return Status{};
  });
  auto replacement = std::make_unique<Command>("api");
  replacement->SetRun([&](Command&, const std::vector<std::string>&) {
    ran = 2;
    return Status{};
  });
  root.AddCommand(std::move(replacement));
  // Counted before Execute, which adds completion commands to the root and would raise the number.
  EXPECT_EQ(root.Children().size(), 1u);
  ASSERT_TRUE(Execute(root, {"api"}).has_value());
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace quinda::cli

namespace quinda::cli {
namespace {

// prog with the group "pr" (list, and the group "task" deferred below it),
// the group "mcp" (serve) and the command "version"; the groups' children
// are deferred and every build is counted.
struct DeferredTree {
  Command root{"prog"};
  StringOutput out;
  // A group appears here only after its first build, so an empty map means that nothing was built.
  std::map<std::string, int> builds;

  DeferredTree() {
    root.SetOut(&out);
    root.Add("version").SetArgs(NoArgs()).SetRun(
        [](Command&, const std::vector<std::string>&) { return Status{}; });
    // Name and short text are set outside the deferred step, so the root's help can show the group
    // without building it. The step keeps this, so the tree must stay where it was made.
    root.Add("pr").SetShort("Pull requests").DeferChildren([this](Command& pr) {
      ++builds["pr"];
      pr.Add("list").SetShort("List them");
      pr.Add("task").DeferChildren([this](Command& task) {
        ++builds["task"];
        task.Add("get");
      });
    });
    root.Add("mcp").SetShort("Agents").DeferChildren([this](Command& mcp) {
      ++builds["mcp"];
      mcp.Add("serve").SetAliases({"run"});
    });
  }
};

TEST(Tree, DeferredChildrenAreBuiltOnceWhenTheirGroupIsReached) {
  DeferredTree t;
  ASSERT_TRUE(Execute(t.root, {"version"}).has_value());
  // The root's help lists the groups from their own texts.
  EXPECT_THAT(HelpText(t.root), HasSubstr("  mcp         Agents\n  pr          Pull requests"));
  EXPECT_TRUE(t.root.Child("pr")->HasChildren());
  EXPECT_TRUE(t.builds.empty());

  // Comparing addresses shows that the second lookup meets the same object, not a rebuilt one.
  EXPECT_EQ(&t.root.FindByPath({"pr", "list"}), t.root.Child("pr")->Child("list"));
  EXPECT_THAT(t.builds, ElementsAre(std::pair<const std::string, int>("pr", 1)));
  // Aliases are found once the group is built.
  EXPECT_EQ(t.root.FindByPath({"mcp", "run"}).CommandPath(), "prog mcp serve");

  std::vector<std::string> order;
  // Walk builds what is still deferred. Here that is only task, as pr and mcp were built by the
  // lookups above, which is why each count ends at 1. The completion commands are in the list
  // because Execute ran on this tree.
  Walk(t.root, [&](Command& c) { order.push_back(c.CommandPath()); });
  EXPECT_THAT(order, ElementsAre("prog", "prog __complete", "prog __completeNoDesc", "prog mcp",
                                 "prog mcp serve", "prog pr", "prog pr list", "prog pr task",
                                 "prog pr task get", "prog version"));
  EXPECT_EQ(t.builds, (std::map<std::string, int>{{"mcp", 1}, {"pr", 1}, {"task", 1}}));

  // A child added to a group that is still deferred replaces the deferred
  // one of the same name, as it would in a tree built at once.
  DeferredTree u;
  u.root.Child("mcp")->Add("serve").SetShort("mine");
  EXPECT_EQ(u.root.FindByPath({"mcp", "serve"}).Short(), "mine");
  EXPECT_EQ(u.builds["mcp"], 1);
}

TEST(Tree, VisitEachMeetsEveryCommandOnceWhenItIsBuilt) {
  // The visits a tree built at once gets from two walks, one after the other.
  DeferredTree eager;
  // Eight commands met by two visitors give 16 entries, sorted because the deferred tree meets
  // them in another order. No completion commands appear, since Execute isn't called here.
  std::vector<std::string> want;
  for (const char* v : {"a", "b"}) {
    Walk(eager.root, [&](Command& c) { want.push_back(std::string(v) + " " + c.CommandPath()); });
  }
  std::sort(want.begin(), want.end());

  DeferredTree t;
  std::vector<std::string> seen;
  for (const char* v : {"a", "b"}) {
    // The tree keeps the visitor for commands built later, after the loop has moved on, so v is
    // copied. seen is held by reference and must live as long as builds can happen.
    VisitEach(t.root, [&seen, v](Command& c) {
      seen.push_back(std::string(v) + " " + c.CommandPath());
      // A visitor sees the command whole: the second one sees the first's mark.
      if (std::string(v) == "a") {
        c.SetAnnotation("a", "seen");
      } else {
        EXPECT_EQ(c.Annotation("a"), "seen") << c.CommandPath();
      }
    });
  }
  EXPECT_THAT(seen, ElementsAre("a prog", "a prog mcp", "a prog pr", "a prog version", "b prog",
                                "b prog mcp", "b prog pr", "b prog version"));
  EXPECT_TRUE(t.builds.empty());

  seen.clear();
  // Building pr yields list and task, and the first visitor meets both before the second starts.
  // get is not met, as task itself stays unbuilt.
  t.root.FindByPath({"pr", "list"});
  EXPECT_THAT(seen,
              ElementsAre("a prog pr list", "a prog pr task", "b prog pr list", "b prog pr task"));
  // Builds the rest, mcp and task, and so adds serve and get, twice each. With the 4 entries above
  // and the 8 put back below, that makes 16.
  Walk(t.root, [](Command&) {});
  // A command added later, outside a deferred build, is the adder's to set up.
  t.root.Add("help");
  seen.insert(seen.begin(), {"a prog", "a prog mcp", "a prog pr", "a prog version", "b prog",
                             "b prog mcp", "b prog pr", "b prog version"});
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace quinda::cli
