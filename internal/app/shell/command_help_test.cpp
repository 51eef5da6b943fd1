/*
 * Pins the exact usage errors and help text that configureCommandHelp gives a command tree.
 * Commands the shell builds itself are run through a fresh TestApp, while rules that name other
 * commands use sampleTree, a small stand-alone tree executed directly. The error tests are tables
 * of arguments and the expected Failure, which holds the code, the whole message and the exit
 * status. Any change to the wording in the help code therefore has to be repeated here. The
 * remaining tests cover successful help output and the annotation that marks help groups.
 */
#include "internal/app/shell/command_help.hpp"

#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"
#include "internal/app/shell/signal_watch.hpp"
#include "internal/cli/execute.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using testing::TestApp;

// A tree shaped like the finished program's, for the rules that name commands
// the shell does not build itself.
std::unique_ptr<cli::Command> sampleTree(cli::StringOutput& out) {
  auto root = std::make_unique<cli::Command>("quinda");
  // The tree is given the address of out for both streams, so out has to outlive the returned
  // root.
  root->SetShort("Secure, agent-first Bitbucket Cloud CLI").SetOut(&out).SetErr(&out);
  root->PersistentFlags().Bool("unsafe-tty", '\0', false, "allow exact untrusted bytes");
  // Does nothing and succeeds. A command line that wrongly passes its checks thus ends without the
  // failure its row expects.
  auto ok = [](cli::Command&, const std::vector<std::string>&) { return Status{}; };
  // Adds a runnable command, the kind whose validator configureCommandHelp wraps. Commands added
  // with plain Add have nothing to run and become groups. The returned reference lets the caller
  // add flags afterwards.
  auto leaf = [&](cli::Command& parent, const char* name, const char* pattern, cli::ArgsValidator v,
                  const char* example = "") -> cli::Command& {
    cli::Command& c = parent.Add(name);
    c.SetPattern(pattern).SetArgs(std::move(v)).SetExample(example).SetRun(ok);
    return c;
  };
  cli::Command& pr = root->Add("pr");
  // The example starts with a shell comment and holds two commands, so the expected message shows
  // that the comment is skipped and only the first command, "quinda pr view 42 ...", is quoted.
  leaf(pr, "view", "<pr-id>", cli::ExactArgs(1),
       "  # show one\n  quinda pr view 42 --repo workspace/repository\n  quinda pr view 7");
  cli::Command& list = leaf(pr, "list", "", cli::NoArgs());
  // The three flags reach different wordings: int and uint64 share "a whole number", and the
  // duration has its own text with samples.
  list.Flags().Int("limit", '\0', 30, "most results");
  list.Flags().Uint64("max-bytes", '\0', 0, "byte cap");
  list.Flags().DurationFlag("timeout", '\0', {}, "wait at most");
  // A group inside a group. Its "add" command has the path "pr comment add", which still starts
  // with "pr " and so gets the hint about finding pull requests.
  cli::Command& comment = pr.Add("comment");
  leaf(comment, "add", "<pr-id>", cli::ExactArgs(1));
  cli::Command& pipeline = root->Add("pipeline");
  leaf(pipeline, "view", "<pipeline>", cli::ExactArgs(1));
  cli::Command& log = pipeline.Add("log");
  // Needs two arguments, so a single "#1" fails with a list that is not empty. That gives the
  // general first line together with the hint about step UUIDs.
  leaf(log, "read", "<pipeline> <step-uuid>", cli::ExactArgs(2));
  cli::Command& step = pipeline.Add("step");
  leaf(step, "get", "<pipeline> <step-uuid>", cli::ExactArgs(2));
  cli::Command& api = root->Add("api");
  leaf(api, "call", "<operation>", cli::MinimumNArgs(1));
  leaf(api, "describe", "<operation>", cli::ExactArgs(1));
  leaf(api, "request", "<method> <path>", cli::ExactArgs(2));
  cli::Command& auth = root->Add("auth");
  // The pattern is "[name]", which none of the pattern rules match. The hint about saved logins
  // comes from the command's path alone.
  leaf(auth, "switch", "[name]", cli::MaximumNArgs(1), "  quinda auth switch work");
  // Fails with a finished record of its own, with exit code 3 instead of 2, to show that the
  // wrapper leaves such records alone.
  leaf(auth, "status", "", [](cli::Command&, const std::vector<std::string>& args) -> Status {
    if (args.empty()) return {};
    return clierr::Fail(clierr::New("profile_not_found", "no such login", 3));
  });
  // Done last, so the validators and run functions set above are in place when the visitor looks
  // at each command.
  configureCommandHelp(*root);
  return root;
}

// One command line, without the program name, and the failure it must give. Failure is compared as
// a whole, so code, message and exit status all have to match.
struct Case {
  std::vector<std::string> args;
  Failure want;
};

// Covers commands of the real application: unknown words at the root, in a group and after "help",
// surplus arguments, and bad options. Short options are reported by their long name, so "-o"
// without a value gives "--output needs a value."
TEST(CommandHelp, UsageErrorsOfTheProgram) {
  const Case cases[] = {
      {{"frobnicate"}, {"unknown_command", "Unrecognized command.\n  Run: quinda --help", 2}},
      {{"completion", "tcsh"},
       {"unknown_command", "Unrecognized command.\n  Run: quinda completion --help", 2}},
      {{"pr", "nope"}, {"unknown_command", "Unrecognized command.\n  Run: quinda pr --help", 2}},
      {{"help", "pr", "nope"},
       {"unknown_command", "Unrecognized command.\n  Run: quinda pr --help", 2}},
      {{"help", "nope"}, {"unknown_command", "Unrecognized command.\n  Run: quinda --help", 2}},
      {{"version", "extra"},
       {"invalid_arguments",
        "Check the arguments for quinda version.\n  Usage: quinda version [flags]\n  Example: "
        "quinda version\n  Help: quinda version --help",
        2}},
      {{"capabilities", "x"},
       {"invalid_arguments",
        "Check the arguments for quinda capabilities.\n  Usage: quinda capabilities [flags]\n  "
        "Example: quinda capabilities\n  Help: quinda capabilities --help",
        2}},
      {{"completion", "zsh", "extra"},
       {"invalid_arguments",
        "Check the arguments for quinda completion zsh.\n  Usage: quinda completion zsh [flags]\n"
        "  Example: quinda completion zsh\n  Help: quinda completion zsh --help",
        2}},
      {{"version", "--bogus"},
       {"invalid_flag",
        "Unrecognized option. Check the options for quinda version.\n  Run: quinda version --help",
        2}},
      {{"version", "-x"},
       {"invalid_flag",
        "Unrecognized option. Check the options for quinda version.\n  Run: quinda version --help",
        2}},
      {{"version", "--help=yes"},
       {"invalid_flag", "--help needs true or false.\n  Run: quinda version --help", 2}},
      {{"version", "---x"},
       {"invalid_flag",
        "Unrecognized option. Check the options for quinda version.\n  Run: quinda version --help",
        2}},
      {{"--bogus"},
       {"invalid_flag", "Unrecognized option. Check the options for quinda.\n  Run: quinda --help",
        2}},
      {{"version", "--output"},
       {"invalid_flag", "--output needs a value.\n  Run: quinda version --help", 2}},
      {{"version", "-o"},
       {"invalid_flag", "--output needs a value.\n  Run: quinda version --help", 2}},
      {{"version", "--unsafe-tty=maybe"},
       {"invalid_flag", "--unsafe-tty needs true or false.\n  Run: quinda version --help", 2}},
  };
  for (const Case& c : cases) {
    // A new application for each row keeps parsed flags and captured output from one run out of
    // the next.
    TestApp t;
    // Rows can share their first word, so the argument count is printed as well to help tell them
    // apart. Reading args[0] needs a row with at least one argument, which holds for this table.
    EXPECT_EQ(FailureOf(t.Run(c.args)), c.want) << c.args[0] << " " << c.args.size();
    // A usage error must leave standard output empty, so that a script reading it gets no stray
    // text.
    EXPECT_EQ(t.out->str(), "");
  }
}

// Goes through the branches of argumentHelp and the flag types on the sample tree. Compare "pr
// view" with "pr view 1 2": the first line changes from the specific sentence to the general one,
// while the usage, example, hint and help lines stay the same.
TEST(CommandHelp, UsageErrorsByCommandShape) {
  const Case cases[] = {
      {{"pr", "view"},
       {"invalid_arguments",
        "A pull request number is required.\n  Usage: quinda pr view <pr-id> [flags]\n  Example: "
        "quinda pr view 42 --repo workspace/repository\n  Find pull requests: quinda pr list "
        "--repo workspace/repository\n  Help: quinda pr view --help",
        2}},
      {{"pr", "view", "1", "2"},
       {"invalid_arguments",
        "Check the arguments for quinda pr view.\n  Usage: quinda pr view <pr-id> [flags]\n  "
        "Example: quinda pr view 42 --repo workspace/repository\n  Find pull requests: quinda pr "
        "list --repo workspace/repository\n  Help: quinda pr view --help",
        2}},
      {{"pr", "comment", "add"},
       {"invalid_arguments",
        "A pull request number is required.\n  Usage: quinda pr comment add <pr-id> [flags]\n  "
        "Find pull requests: quinda pr list --repo workspace/repository\n  Help: quinda pr "
        "comment add --help",
        2}},
      {{"pr", "list", "x"},
       {"invalid_arguments",
        "Check the arguments for quinda pr list.\n  Usage: quinda pr list [flags]\n  Help: "
        "quinda pr list --help",
        2}},
      {{"pipeline", "view"},
       {"invalid_arguments",
        "A Pipeline run is required. Use its UUID or a build number such as '#123'.\n  Usage: "
        "quinda pipeline view <pipeline> [flags]\n  Help: quinda pipeline view --help",
        2}},
      {{"pipeline", "log", "read", "#1"},
       {"invalid_arguments",
        "Check the arguments for quinda pipeline log read.\n  Usage: quinda pipeline log read "
        "<pipeline> <step-uuid> [flags]\n  Find step UUIDs: quinda pipeline step list '#123' "
        "--repo workspace/repository\n  Help: quinda pipeline log read --help",
        2}},
      {{"pipeline", "step", "get"},
       {"invalid_arguments",
        "A Pipeline run is required. Use its UUID or a build number such as '#123'.\n  Usage: "
        "quinda pipeline step get <pipeline> <step-uuid> [flags]\n  Find step UUIDs: quinda "
        "pipeline step list '#123' --repo workspace/repository\n  Help: quinda pipeline step get "
        "--help",
        2}},
      {{"api", "call"},
       {"invalid_arguments",
        "An API operation is required. Copy its exact identity from quinda api list.\n  Usage: "
        "quinda api call <operation> [flags]\n  Help: quinda api call --help",
        2}},
      {{"api", "describe", "a", "b"},
       {"invalid_arguments",
        "Check the arguments for quinda api describe.\n  Usage: quinda api describe <operation> "
        "[flags]\n  Help: quinda api describe --help",
        2}},
      {{"api", "request"},
       {"invalid_arguments",
        "An HTTP method and API path are required.\n  Usage: quinda api request <method> <path> "
        "[flags]\n  Help: quinda api request --help",
        2}},
      {{"auth", "switch", "a", "b"},
       {"invalid_arguments",
        "Check the arguments for quinda auth switch.\n  Usage: quinda auth switch [name] "
        "[flags]\n  Example: quinda auth switch work\n  Find saved login names with quinda auth "
        "list.\n  Help: quinda auth switch --help",
        2}},
      // A validator's own record passes unchanged.
      {{"auth", "status", "x"}, {"profile_not_found", "no such login", 3}},
      {{"pr", "list", "--limit", "abc"},
       {"invalid_flag", "--limit needs a whole number.\n  Run: quinda pr list --help", 2}},
      {{"pr", "list", "--max-bytes=-1"},
       {"invalid_flag", "--max-bytes needs a whole number.\n  Run: quinda pr list --help", 2}},
      {{"pr", "list", "--timeout", "soon"},
       {"invalid_flag",
        "--timeout needs a duration, such as 30s or 2m.\n  Run: quinda pr list --help", 2}},
      {{"pr", "list", "--limit"},
       {"invalid_flag", "--limit needs a value.\n  Run: quinda pr list --help", 2}},
      {{"pr", "lisst"}, {"unknown_command", "Unrecognized command.\n  Run: quinda pr --help", 2}},
      {{"pipeline", "log", "x"},
       {"unknown_command", "Unrecognized command.\n  Run: quinda pipeline log --help", 2}},
  };
  for (const Case& c : cases) {
    // Declared before root so that it is destroyed after it; the tree holds a pointer to it.
    cli::StringOutput out;
    auto root = sampleTree(out);
    // Names the row by its last argument, so a row here must not be empty.
    EXPECT_EQ(FailureOf(cli::Execute(*root, c.args)), c.want) << c.args.back();
  }
}

// Asking for help is a success: the text goes to standard output and standard error stays empty. A
// bare group prints its help just as "help" with its name does.
TEST(CommandHelp, GroupsAndHelpPrintHelpAndSucceed) {
  struct HelpCase {
    std::vector<std::string> args;
    // Only the beginning of the output is compared, so option lists and later sections can change
    // without touching this table.
    std::string starts;
  };
  // The first row has no arguments at all and shows the root acting as a group. In "version extra
  // -h" the help request wins over the surplus argument, which would otherwise be an
  // "invalid_arguments" failure.
  const HelpCase cases[] = {
      {{}, "Secure, agent-first Bitbucket Cloud CLI\n"},
      {{"--help"}, "Secure, agent-first Bitbucket Cloud CLI\n"},
      {{"completion"}, "Generate shell completion\n"},
      {{"pr"}, "Review and manage pull requests.\n"},
      {{"help", "pr"}, "Review and manage pull requests.\n"},
      {{"help"}, "Secure, agent-first Bitbucket Cloud CLI\n"},
      {{"version", "--help"}, "Show the installed version and build information.\n"},
      {{"version", "extra", "-h"}, "Show the installed version and build information.\n"},
      {{"completion", "bash", "--help"}, "Print the completion script for bash.\n\nSave or load"},
  };
  for (const HelpCase& c : cases) {
    TestApp t;
    Status s = t.Run(c.args);
    // gtest evaluates the streamed part only when the check fails, so error() is not asked of a
    // successful status. The empty test protects args[0] for the row without arguments.
    EXPECT_TRUE(s) << (c.args.empty() ? "" : c.args[0]) << ": " << s.error().Message();
    // With a start position of 0, rfind can match only at the very beginning. It returns 0 for a
    // matching prefix and npos otherwise.
    EXPECT_EQ(t.out->str().rfind(c.starts, 0), 0u) << t.out->str();
    EXPECT_EQ(t.err->str(), "");
  }
}

// The mark belongs to commands that had nothing to run when they were visited. The root has it
// too, since without arguments it only prints help.
TEST(CommandHelp, GroupsCarryTheHelpGroupAnnotation) {
  TestApp t;
  auto root = t.app->Root();
  for (const char* group : {"pr", "pipeline", "mcp", "completion"}) {
    // Stops before the next line would dereference a missing child.
    ASSERT_NE(root->Child(group), nullptr) << group;
    EXPECT_EQ(root->Child(group)->Annotation(kHelpGroup), "true") << group;
  }
  EXPECT_EQ(root->Annotation(kHelpGroup), "true");
  // Commands that run something of their own are no help groups, even with children.
  EXPECT_EQ(root->Child("version")->Annotation(kHelpGroup), "");
  // An annotation that was not set reads as an empty string, which is how the unmarked commands
  // are recognized.
  EXPECT_EQ(root->Child("uninstall")->Annotation(kHelpGroup), "");
  ASSERT_NE(root->Child("update"), nullptr);
  EXPECT_EQ(root->Child("update")->Annotation(kHelpGroup), "");
  ASSERT_NE(root->Child("update")->Child("settings"), nullptr);
  EXPECT_EQ(root->Child("update")->Child("settings")->Annotation(kHelpGroup), "");
  // Compares the complete map, so this also fails if the help setup adds a mark of its own to a
  // runnable command.
  EXPECT_EQ(root->Child("completion")->Child("zsh")->Annotations(),
            (std::map<std::string, std::string>{{kOutputKind, "protocol"}, {kWritesOnly, "true"}}));
}

TEST(CommandHelp, HelpTextOfACompletionCommand) {
  TestApp t;
  ASSERT_TRUE(t.Run({"help", "completion", "fish"}));
  // Both sides are cut to 170 characters. The expected text is longer, 188, so the comparison ends
  // inside the usage line, after "  quinda comple", and "fish [flags]" on that line is not
  // checked.
  EXPECT_EQ(t.out->str().substr(0, 170),
            std::string("Print the completion script for fish.\n\n"
                        "Save or load this script using your shell's completion setup. Printing "
                        "it alone\ndoes not enable completion.\n\nUsage:\n  quinda completion fish "
                        "[flags]\n")
                .substr(0, 170));
}

}  // namespace
}  // namespace quinda::app
