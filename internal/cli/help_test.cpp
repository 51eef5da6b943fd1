/*
 * Compares rendered help with literal text, so a changed space, order or default fails a test.
 * Tests about commands each build a fresh HelpTree, so one of them can give pr a run step without
 * touching the others. The flag table test needs no tree and fills a FlagSet directly. Run steps
 * are set only because their presence changes the layout; no command is executed here.
 */
#include "internal/cli/help.hpp"

#include <gtest/gtest.h>

namespace quinda::cli {
namespace {

using namespace std::chrono_literals;

// Root and pr start without a run step and view has one, so the tree covers both group and leaf
// layouts. The hidden flag and the hidden command must stay out of the expected texts.
struct HelpTree {
  Command root{"prog"};
  HelpTree() {
    root.SetShort("Does things").SetExample("  prog login\n  prog pr list");
    root.PersistentFlags().String("output", 'o', "auto", "result format");
    root.PersistentFlags().String("profile", 0, "", "credential profile");
    root.PersistentFlags().Bool("secret", 0, false, "not shown").SetHidden();
    Command& pr = root.Add("pr");
    pr.SetShort("Work with pull requests");
    Command& view = pr.Add("view");
    // The long text ends in a newline, yet the expected help has a single blank line before
    // "Usage:", so that newline must not add a second one.
    view.SetPattern("<pr-id>")
        .SetShort("Show a pull request")
        .SetLong("Show one pull request.\n\nWith its description.\n")
        .SetAliases({"show", "get"})
        .SetExample("  prog pr view 12")
        .SetRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
    view.Flags().Bool("web", 'w', false, "open in the browser");
    view.Flags().DurationFlag("timeout", 0, 30s, "how long to wait");
    // An empty list shows no default, and text after the newline continues at the description
    // column.
    view.Flags().StringSlice("field", 0, {}, "fields to show\nrepeat for more");
    view.Flags().String("file", 'f', "", "read from `path`");
    view.Flags().Int("limit", 'L', 0, "at most this many");
    // The longest left column among view's flags: 26 characters with the indent, plus three
    // spaces, so descriptions start after 29 characters.
    view.Flags().StringArray("header", 'H', {"a: b"}, "extra header");
    // At 24 characters this name sets the width of root's command list. The list under pr shows
    // the minimum instead: view is padded to 12.
    root.Add("a-very-long-command-name")
        .SetShort("Long")
        .SetRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
    root.Add("internal")
        .SetHidden()
        .SetRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
    // Added last but listed between the other two visible commands, which shows that the list is
    // sorted by name.
    AddHelpCommand(root);
  }
};

// Root has no run step, so there is no "prog [flags]" line. Its persistent flags count as its own
// here and move to "Global Flags:" for the commands below it.
TEST(HelpText, RootGroup) {
  HelpTree t;
  EXPECT_EQ(HelpText(t.root),
            "Does things\n"
            "\n"
            "Usage:\n"
            "  prog [command]\n"
            "\n"
            "Examples:\n"
            "  prog login\n"
            "  prog pr list\n"
            "\n"
            "Available Commands:\n"
            "  a-very-long-command-name Long\n"
            "  help                     Help about any command\n"
            "  pr                       Work with pull requests\n"
            "\n"
            "Flags:\n"
            "  -h, --help             help for prog\n"
            "  -o, --output string    result format (default \"auto\")\n"
            "      --profile string   credential profile\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
}

// The alias line begins with the command's own name. Each flag table is aligned by itself, which
// is why the global flags start their descriptions further left than view's own flags.
TEST(HelpText, LeafWithAliasesExamplesAndEveryFlagType) {
  HelpTree t;
  Command& view = *t.root.Child("pr")->Child("view");
  EXPECT_EQ(HelpText(view),
            "Show one pull request.\n"
            "\n"
            "With its description.\n"
            "\n"
            "Usage:\n"
            "  prog pr view <pr-id> [flags]\n"
            "\n"
            "Aliases:\n"
            "  view, show, get\n"
            "\n"
            "Examples:\n"
            "  prog pr view 12\n"
            "\n"
            "Flags:\n"
            "      --field strings        fields to show\n"
            "                             repeat for more\n"
            "  -f, --file path            read from path\n"
            "  -H, --header stringArray   extra header (default [a: b])\n"
            "  -h, --help                 help for view\n"
            "  -L, --limit int            at most this many\n"
            "      --timeout duration     how long to wait (default 30s)\n"
            "  -w, --web                  open in the browser\n"
            "\n"
            "Global Flags:\n"
            "  -o, --output string    result format (default \"auto\")\n"
            "      --profile string   credential profile\n");
}

// Root's examples are not inherited, and --help is listed although the tree never declares it.
TEST(HelpText, GroupBelowTheRoot) {
  HelpTree t;
  EXPECT_EQ(HelpText(*t.root.Child("pr")),
            "Work with pull requests\n"
            "\n"
            "Usage:\n"
            "  prog pr [command]\n"
            "\n"
            "Available Commands:\n"
            "  view        Show a pull request\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for pr\n"
            "\n"
            "Global Flags:\n"
            "  -o, --output string    result format (default \"auto\")\n"
            "      --profile string   credential profile\n"
            "\n"
            "Use \"prog pr [command] --help\" for more information about a command.\n");
}

TEST(HelpText, GroupWithARunStepShowsBothUsageLines) {
  HelpTree t;
  Command& pr = *t.root.Child("pr");
  pr.SetRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
  EXPECT_TRUE(
      UsageText(pr).starts_with("Usage:\n  prog pr [flags]\n  prog pr [command]\n\nAvailable"))
      << UsageText(pr);
}

// Flags come out in name order, not in the order added. The true default of a bool is shown
// because its zero value is false, and quotes inside a string default are escaped.
TEST(FlagUsages, QuotesStringDefaultsAndHidesZeroDefaults) {
  FlagSet set;
  set.String("name", 'n', "a \"b\"", "who");
  set.Int("zero", 0, 0, "nothing");
  set.Uint64("big", 0, 7, "seven");
  set.Bool("on", 0, true, "default on");
  EXPECT_EQ(FlagUsages(set.All()),
            "      --big uint      seven (default 7)\n"
            "  -n, --name string   who (default \"a \\\"b\\\"\")\n"
            "      --on            default on (default true)\n"
            "      --zero int      nothing\n");
}

TEST(HelpCommand, DescribesItself) {
  HelpTree t;
  Command& help = *t.root.Child("help");
  EXPECT_EQ(help.UseLine(), "prog help [command] [flags]");
  EXPECT_EQ(HelpText(help),
            "Help provides help for any command in the application.\n"
            "Simply type prog help [path to command] for full details.\n"
            "\n"
            "Usage:\n"
            "  prog help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n"
            "\n"
            "Global Flags:\n"
            "  -o, --output string    result format (default \"auto\")\n"
            "      --profile string   credential profile\n");
}

}  // namespace
}  // namespace quinda::cli
