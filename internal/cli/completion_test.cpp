/*
 * Checks shell completion on three levels: the request protocol, the text of the generated
 * scripts, and scripts running in real shells. The protocol tests send the words typed so far to a
 * small command tree and compare stdout, where candidate lines are followed by a colon and a
 * number made of directive bits. The shell tests use the cli_demo program instead, first with
 * prepared input, then by pressing Tab in a pseudo-terminal. They skip themselves when a shell
 * they need is not installed.
 */
#include "internal/cli/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/cli/execute.hpp"
#include "internal/cli/help.hpp"
#include "tests/support/shell.hpp"

namespace quinda::cli {
namespace {

using ::testing::HasSubstr;

// The root is handed the addresses of out and err in this same object, so a tree has to stay where
// it was built.
struct CompletionTree {
  Command root{"prog"};
  StringOutput out, err;
  CompletionTree() {
    root.SetOut(&out).SetErr(&err);
    // Each candidate takes one output line, so only "result format" may appear from this two-line
    // description. The empty description of jsonl checks that no tab follows a bare candidate.
    root.PersistentFlags()
        .String("output", 'o', "auto", "result format\nsecond line")
        .SetCompletion(FixedCompletions({{"json", "JSON"}, {"jsonl", ""}, {"text", "lines"}}));
    root.PersistentFlags().String("repo", 0, "", "repository");
    root.PersistentFlags().Bool("debug", 0, false, "hidden one").SetHidden();
    Command& pr = root.Add("pr");
    pr.SetShort("Pull requests");
    Command& view = pr.Add("view");
    view.SetShort("Show one").SetArgs(ExactArgs(1));
    view.Flags().Bool("web", 'w', false, "open the browser");
    view.Flags().StringArray("field", 'F', {}, "a field");
    // Echoing the word shows what the function received: "1" gives "first 1", and an empty word
    // gives "first " whose trailing blank is then dropped. Candidate 7 is still printed for "1",
    // so a command's own function is not filtered by prefix, unlike FixedCompletions.
    view.SetCompletion([](Command&, const std::vector<std::string>& args, const std::string& word) {
      Completions c;
      c.directive = kDirectiveNoFileComp | kDirectiveKeepOrder;
      // Once the single argument is given there are no candidates, and the answer is the bare
      // directive 36: 4 for no file names plus 32 for keeping the order.
      if (args.empty()) c.candidates = {{"12", "first " + word}, {"7", "second"}};
      return c;
    });
    view.SetRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
    pr.Add("list")
        .SetShort("List them")
        .SetRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
    Command& mcp = root.Add("mcp");
    mcp.SetShort("Agents");
    // The word "s" does not begin config but does begin setup, so the alias is offered; "c" fits
    // the name itself, and the alias is left out.
    mcp.Add("config")
        .SetShort("Configure")
        .SetAliases({"setup"})
        .SetRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
    mcp.Add("serve").SetShort("Serve").SetRun(
        [](Command&, const std::vector<std::string>&) -> Status { return {}; });
    root.Add("secret").SetHidden().SetRun(
        [](Command&, const std::vector<std::string>&) -> Status { return {}; });
    Command& get = root.Add("get");
    get.SetShort("Get a file");
    get.SetRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
    AddHelpCommand(root);
  }

  // Runs one request through the ordinary Execute path and returns its stdout. Both buffers are
  // cleared first, so err afterwards holds only the latest request's notes. Execute has to succeed
  // even when the words hold a bad option, because that is reported as text.
  std::string Ask(std::vector<std::string> words, bool descriptions = true) {
    words.insert(words.begin(), descriptions ? "__complete" : "__completeNoDesc");
    out.Clear();
    err.Clear();
    Status s = Execute(root, words);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return out.Text();
  }
};

// The last word is the one being completed and those before it count as finished: {"pr", ""} asks
// what may follow pr, {"p"} which names begin with p. The final ":4" tells the shell not to offer
// file names, ":0" leaves it to its default.
TEST(CompletionProtocol, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{""}, "get\tGet a file\nhelp\tHelp about any command\nmcp\tAgents\npr\tPull requests\n:4\n"},
      {{"p"}, "pr\tPull requests\n:4\n"},
      {{"pr", ""}, "list\tList them\nview\tShow one\n:4\n"},
      // An alias is offered where only the alias fits the word.
      {{"mcp", "se"}, "setup\tConfigure\nserve\tServe\n:4\n"},
      {{"mcp", "s"}, "setup\tConfigure\nserve\tServe\n:4\n"},
      {{"mcp", "c"}, "config\tConfigure\n:4\n"},
      // Option names: local ones first, then inherited; hidden ones left out.
      {{"pr", "view", "-"},
       "--field\ta field\n-F\ta field\n--help\thelp for view\n-h\thelp for view\n"
       "--web\topen the browser\n-w\topen the browser\n"
       "--output\tresult format\n-o\tresult format\n--repo\trepository\n:4\n"},
      {{"pr", "view", "--w"}, "--web\topen the browser\n:4\n"},
      // A given option is not offered again, unless it repeats.
      {{"pr", "view", "--web", "-F", "a", "--"},
       "--field\ta field\n--help\thelp for view\n--output\tresult "
       "format\n--repo\trepository\n:4\n"},
      // Option values: after the option, or after "=".
      {{"--output", ""}, "json\tJSON\njsonl\ntext\tlines\n:4\n"},
      {{"-o", "js"}, "json\tJSON\njsonl\n:4\n"},
      {{"pr", "--output=t"}, "text\tlines\n:4\n"},
      {{"pr", "-o=t"}, "text\tlines\n:4\n"},
      // An option without a completion function: the shell's file names.
      {{"--repo", ""}, ":0\n"},
      // Positional arguments through the command's function, in its order.
      // Descriptions keep their first line, trailing blanks dropped.
      {{"pr", "view", ""}, "12\tfirst\n7\tsecond\n:36\n"},
      {{"pr", "view", "-o", "json", "1"}, "12\tfirst 1\n7\tsecond\n:36\n"},
      {{"pr", "view", "12", ""}, ":36\n"},
      // No function and no subcommands: file names.
      {{"get", ""}, ":0\n"},
      // After "--" everything is positional.
      {{"pr", "view", "--", "-"}, "12\tfirst -\n7\tsecond\n:36\n"},
      {{"help", "pr", "v"}, "view\tShow one\n:4\n"},
      {{"help", ""},
       "get\tGet a file\nhelp\tHelp about any command\nmcp\tAgents\npr\tPull requests\n:4\n"},
      // A word that names no command leaves nothing to offer.
      {{"nope", ""}, ":0\n"},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case keeps parsed options from carrying over; a leftover --web would
    // count as already given.
    CompletionTree t;
    EXPECT_EQ(t.Ask(c.words), c.want) << ::testing::PrintToString(c.words);
  }
}

TEST(CompletionProtocol, NoDescVariantAndDirectiveReport) {
  CompletionTree t;
  EXPECT_EQ(t.Ask({"pr", ""}, false), "list\nview\n:4\n");
  EXPECT_EQ(t.err.Text(), "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  t.Ask({"pr", "view", ""});
  EXPECT_EQ(t.err.Text(),
            "Completion ended with directive: ShellCompDirectiveNoFileComp, "
            "ShellCompDirectiveKeepOrder\n");
}

// An unknown option must still give the shell a readable answer: stdout holds the default
// directive, and the reason goes to stderr.
TEST(CompletionProtocol, ParseFailureGivesDefaultAndANote) {
  CompletionTree t;
  EXPECT_EQ(t.Ask({"pr", "view", "--bogus", ""}), ":0\n");
  EXPECT_THAT(t.err.Text(), HasSubstr("[Error] unknown flag: --bogus\n"));
}

TEST(CompletionProtocol, RequestCommandsRunTheRootsPersistentHooks) {
  // A program's pre-run hook sees the request command (and may let it pass).
  CompletionTree t;
  std::string seen;
  t.root.SetPersistentPreRun([&](Command& cmd, const std::vector<std::string>&) -> Status {
    seen = cmd.Name();
    return {};
  });
  t.Ask({"p"});
  EXPECT_EQ(seen, "__complete");
  EXPECT_TRUE(t.root.Child("__complete")->Hidden());
  EXPECT_THAT(HelpText(t.root), ::testing::Not(HasSubstr("__complete")));
}

// The value is a set of bits, named from the lowest up; 0 has a name of its own. The known bits
// end at 32, so 64 yields an error text.
TEST(DirectiveNames, Table) {
  EXPECT_EQ(DirectiveNames(0), "ShellCompDirectiveDefault");
  EXPECT_EQ(DirectiveNames(1), "ShellCompDirectiveError");
  EXPECT_EQ(DirectiveNames(2 | 4), "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp");
  EXPECT_EQ(DirectiveNames(8 | 16 | 32),
            "ShellCompDirectiveFilterFileExt, ShellCompDirectiveFilterDirs, "
            "ShellCompDirectiveKeepOrder");
  EXPECT_EQ(DirectiveNames(64), "ERROR: unexpected ShellCompDirective value: 64");
}

// The hyphen becomes an underscore in shell function names, while the registered command keeps its
// real spelling in quotes.
TEST(CompletionScripts, NameTheProgramAndTheRightRequestCommand) {
  Command root("my-prog");
  std::string bash = BashCompletionScript(root);
  EXPECT_THAT(bash, HasSubstr("__completeNoDesc"));
  EXPECT_THAT(bash, HasSubstr("complete -F __my_prog_complete 'my-prog'\n"));
  std::string zsh = ZshCompletionScript(root);
  // Searching backwards from position 0 can match only at the very start, where zsh's compinit
  // looks for the #compdef tag.
  EXPECT_EQ(zsh.rfind("#compdef my-prog\n", 0), 0u);
  EXPECT_THAT(zsh, HasSubstr(" __complete "));
  EXPECT_THAT(zsh, HasSubstr("compdef _my_prog 'my-prog'"));
  std::string fish = FishCompletionScript(root);
  EXPECT_THAT(fish, HasSubstr(" __complete "));
  EXPECT_THAT(fish, HasSubstr("complete -c 'my-prog' -f -a '(__my_prog_complete)'"));
  std::string ps = PowerShellCompletionScript(root);
  EXPECT_THAT(ps, HasSubstr("Register-ArgumentCompleter -CommandName 'my-prog' -Native"));
  EXPECT_THAT(ps, HasSubstr("__completeNoDesc"));
}

// --- the scripts in real shells, against the demo program ---------------------

std::string DemoPath() {
  // The macro has to expand to the path of the built demo. Its folder goes on PATH, so the file
  // must be called cli_demo.
  return QUINDA_CLI_DEMO;
}

bool HaveShell(const char* shell) { return testsupport::HaveShell(shell); }

// Runs a shell program text with the demo's folder first on PATH; gives stdout.
std::string RunShell(const std::string& shell, const std::string& program) {
  return testsupport::RunShell(shell, program,
                               std::filesystem::path(DemoPath()).parent_path().string(),
                               std::chrono::seconds(30));
}

TEST(CompletionScriptsInShells, Bash) {
  if (!HaveShell("bash")) GTEST_SKIP() << "bash is not installed";
  // The ask function plays the part of bash: it fills the COMP_ variables, calls the completion
  // function and prints COMPREPLY, emptied first so no earlier result shows through. For "cli_demo
  // -o j" COMP_CWORD is 2. Bash breaks words at "=", hence --output=j is passed as three words.
  std::string out = RunShell("bash", R"(
source <(cli_demo completion bash)
complete -p cli_demo
ask() {
  COMP_LINE=$1; COMP_POINT=${#1}
  shift
  COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  __cli_demo_complete
  echo "[$COMP_LINE] ${COMPREPLY[*]}"
}
ask "cli_demo se" cli_demo se
ask "cli_demo " cli_demo ""
ask "cli_demo serve --p" cli_demo serve --p
ask "cli_demo serve -" cli_demo serve -
ask "cli_demo -o j" cli_demo -o j
ask "cli_demo --output=j" cli_demo --output = j
ask "cli_demo --output=" cli_demo --output =
ask "cli_demo greet " cli_demo greet ""
ask "cli_demo r" cli_demo r
)");
  // For --output=j the reply is only json, since bash replaces just the part after "=". The alias
  // run appears for "r" but not for an empty word.
  EXPECT_EQ(out,
            "complete -F __cli_demo_complete cli_demo\n"
            "[cli_demo se] serve\n"
            "[cli_demo ] completion greet help serve status\n"
            "[cli_demo serve --p] --port\n"
            "[cli_demo serve -] --help -h --port -p --verbose -v --output -o\n"
            "[cli_demo -o j] json\n"
            "[cli_demo --output=j] json\n"
            "[cli_demo --output=] auto json text\n"
            "[cli_demo greet ] alice bob\n"
            "[cli_demo r] run\n");
}

TEST(CompletionScriptsInShells, Fish) {
  if (!HaveShell("fish")) GTEST_SKIP() << "fish is not installed";
  std::string out = RunShell("fish", R"(
cli_demo completion fish | source
for line in 'cli_demo se' 'cli_demo serve --p' 'cli_demo --output=j' 'cli_demo greet ' 'cli_demo ser'
    echo "[$line]"
    complete -C"$line"
end
)");
  // Fish replaces the whole token, so here the candidate is --output=json and not json.
  EXPECT_EQ(out,
            "[cli_demo se]\n"
            "serve\tServe requests\n"
            "[cli_demo serve --p]\n"
            "--port\tport to listen on\n"
            "[cli_demo --output=j]\n"
            "--output=json\tone JSON document\n"
            "[cli_demo greet ]\n"
            "alice\tthe first\n"
            "bob\tthe second\n"
            "[cli_demo ser]\n"
            "serve\tServe requests\n");
}

TEST(CompletionScriptsInShells, Zsh) {
  // compinit has to run before the script is sourced, because it defines the compdef function the
  // script calls. The replacement _describe reads the script's comps array by name, so renaming
  // that array breaks this test. CURRENT counts from 1, as zsh arrays do.
  if (!HaveShell("zsh")) GTEST_SKIP() << "zsh is not installed";
  // compsys is loaded for real; its two outlets, which only work inside a
  // completion widget, print what they were given.
  std::string out = RunShell("zsh", R"(
# Only the completion system's core, which keeps start-up quick.
for d in $fpath; do [[ -f $d/compinit ]] && core=$d; done
fpath=($core/Base $core)
autoload -Uz compinit && compinit -u -D
source <(cli_demo completion zsh)
print -r -- "registered: $_comps[cli_demo]"
_describe() { print -rl -- "${comps[@]}"; print -r -- "options: ${argv[5,-1]}"; }
_files() { print -r -- "files: $*"; }
ask() { words=("$@"); CURRENT=$#; print -r -- "[$words]"; _cli_demo; print -r -- "status: $?"; }
ask cli_demo se
ask cli_demo serve --p
ask cli_demo --output=j
ask cli_demo greet ''
ask cli_demo status ''
ask cli_demo help s
)");
  // For --output=j the candidate stays bare and the typed prefix travels separately as -P
  // --output=. The status command has nothing to offer, so _files is called.
  EXPECT_EQ(out,
            "registered: _cli_demo\n"
            "[cli_demo se]\n"
            "serve:Serve requests\n"
            "options: \n"
            "status: 0\n"
            "[cli_demo serve --p]\n"
            "--port:port to listen on\n"
            "options: \n"
            "status: 0\n"
            "[cli_demo --output=j]\n"
            "json:one JSON document\n"
            "options: -P --output=\n"
            "status: 0\n"
            "[cli_demo greet ]\n"
            "alice:the first\n"
            "bob:the second\n"
            "options: \n"
            "status: 0\n"
            "[cli_demo status ]\n"
            "files: \n"
            "status: 0\n"
            "[cli_demo help s]\n"
            "serve:Serve requests\n"
            "status:Show the status\n"
            "options: \n"
            "status: 0\n");
}

// Types a command line into an interactive shell on a pseudo-terminal
// (driven by zsh's zpty), with Tab after each partial word, then Enter; the
// demo program then runs with the words the shell completed.
std::string TypeInTerminal(const std::string& shell, const std::string& setup) {
  // The markers are typed as RE""ADY and DO""NE, so the terminal's echo of the typing does not
  // match the patterns; only the printed result does. Waiting for READY keeps the Tabs from
  // arriving before the completion script is loaded. Inside $'...', \t is Tab and \r is Enter.
  std::string driver = R"(
zmodload zsh/zpty
zpty sh SHELL
zpty -w -n sh $'SETUP; echo RE""ADY\r'
zpty -r sh line '*READY*'
zpty -w -n sh $'cli_demo --outp\tjs\tgr\tal\t\r'
zpty -w -n sh $'echo DO""NE\r'
zpty -r sh out '*DONE*'
print -r -- "$out"
zpty -d sh
)";
  // Replaces the first occurrence only, and the text must be present, since replacing at npos
  // throws. The setup lands inside a $'...' string, so it must hold no single quote.
  auto replace = [&driver](const std::string& from, const std::string& to) {
    driver.replace(driver.find(from), from.size(), to);
  };
  replace("SHELL", shell);
  replace("SETUP", setup);
  return RunShell("zsh", driver);
}

// Completes an option name, its value, a subcommand and a positional argument.
constexpr const char* kCompletedRun = "hello alice as json";

TEST(CompletionScriptsInShells, BashInATerminal) {
  if (!HaveShell("bash") || !HaveShell("zsh")) GTEST_SKIP() << "needs bash, and zsh to drive it";
  // The two --no options keep the user's settings out. A substring is matched because the captured
  // text also holds the prompt and echoed typing.
  EXPECT_THAT(TypeInTerminal("bash --norc --noprofile -i",
                             "PS1=\"> \"; source <(cli_demo completion bash)"),
              HasSubstr(kCompletedRun));
}

TEST(CompletionScriptsInShells, ZshInATerminal) {
  if (!HaveShell("zsh")) GTEST_SKIP() << "zsh is not installed";
  EXPECT_THAT(TypeInTerminal("zsh -f -i",
                             "PS1=\"> \"; for d in $fpath; do [[ -f $d/compinit ]] && core=$d; "
                             "done; fpath=($core/Base $core); autoload -Uz "
                             "compinit; compinit -u -D; source <(cli_demo completion zsh)"),
              HasSubstr(kCompletedRun));
}

TEST(CompletionScriptsInShells, FishInATerminal) {
  if (!HaveShell("fish") || !HaveShell("zsh")) GTEST_SKIP() << "needs fish, and zsh to drive it";
  // Fish takes its prompt from the fish_prompt function and not from PS1, hence the different
  // setup.
  EXPECT_THAT(TypeInTerminal("fish --no-config -i",
                             "function fish_prompt; echo \"> \"; end; cli_demo completion fish | "
                             "source"),
              HasSubstr(kCompletedRun));
}

}  // namespace
}  // namespace quinda::cli
