#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"
#include "internal/cli/execute.hpp"
#include "internal/output/terminal_testing.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using testing::TestApp;

Failure invalidOutput(const std::string& path, const std::string& modes) {
  return {"invalid_output",
          "output: For " + path + ", choose " + modes + ". Run " + path + " --help for guidance.",
          2};
}

const std::string kData = "auto, json, jsonl, text, table";
const std::string kContent = "auto, text, raw";
const Failure kRawRefused{
    "raw_tty_refused", "refusing exact untrusted bytes on a TTY; pipe output or use --unsafe-tty",
    9};

// The real tree plus one command of each output kind that the shell does not
// build itself.
struct Tree {
  explicit Tree(TestApp& t, std::shared_ptr<output::Sink> out = nullptr) {
    if (out) t.app->Out = out;
    root = t.app->Root();
    for (const char* kind : {"content", "api"}) {
      cli::Command& cmd = root->Child("pr")->Add(std::string("show-") + kind);
      cmd.SetAnnotation(kOutputKind, kind).SetArgs(cli::NoArgs());
      cmd.SetRun([&ran = ran](cli::Command&, const std::vector<std::string>&) {
        ran = true;
        return Status{};
      });
    }
  }
  Status Run(const std::vector<std::string>& args) { return cli::Execute(*root, args); }
  std::unique_ptr<cli::Command> root;
  bool ran = false;
};

TEST(OutputCheck, ModesByOutputKindOffATerminal) {
  struct Case {
    std::vector<std::string> args;
    Failure want;
  };
  const Case cases[] = {
      {{"version", "-o", "raw"}, invalidOutput("quinda version", kData)},
      {{"version", "-o", "xml"}, invalidOutput("quinda version", kData)},
      {{"version", "-o", "JSON"}, invalidOutput("quinda version", kData)},
      {{"version", "-o", ""}, invalidOutput("quinda version", kData)},
      {{"version", "-o", "table"}, {}},
      {{"pr", "show-content", "-o", "json"}, invalidOutput("quinda pr show-content", kContent)},
      {{"pr", "show-content", "-o", "table"}, invalidOutput("quinda pr show-content", kContent)},
      {{"pr", "show-content", "-o", "raw"}, {}},
      {{"pr", "show-content", "-o", "auto"}, {}},
      {{"pr", "show-content", "-o", "text"}, {}},
      {{"pr", "show-api", "-o", "raw"}, {}},
      {{"pr", "show-api", "-o", "jsonl"}, {}},
      {{"pr", "show-api", "-o", "Raw"},
       invalidOutput("quinda pr show-api", "auto, json, jsonl, text, table, raw")},
      {{"completion", "zsh", "-o", "table"}, {}},
      {{"completion", "zsh", "-o", "raw"}, {}},
      {{"completion", "zsh", "-o", "xml"},
       invalidOutput("quinda completion zsh", "auto, json, jsonl, text, table, raw")},
      {{"__complete", "-o", "raw", "ver"}, {}},
      {{"help", "-o", "xml"}, {}},
      {{"pr", "-o", "xml"}, {}},
      {{"-o", "xml"}, {}},
      {{"completion", "-o", "JSON"}, {}},
  };
  for (const Case& c : cases) {
    TestApp t;
    Tree tree(t);
    EXPECT_EQ(FailureOf(tree.Run(c.args)), c.want) << c.args[0] << " " << c.args.back();
  }
}

TEST(OutputCheck, RefusedCommandsNeverRun) {
  TestApp t;
  Tree tree(t);
  EXPECT_FALSE(tree.Run({"pr", "show-content", "-o", "json"}));
  EXPECT_FALSE(tree.ran);
}

TEST(OutputCheck, RawContentOnATerminal) {
  struct Case {
    std::vector<std::string> args;
    Failure want;
  };
  const Case cases[] = {
      {{"pr", "show-content", "-o", "raw"}, kRawRefused},
      {{"pr", "show-content", "-o", "raw", "--unsafe-tty"}, {}},
      {{"pr", "show-content", "-o", "auto"}, {}},
      {{"pr", "show-content"}, {}},
      {{"pr", "show-api", "-o", "raw"}, kRawRefused},
      {{"pr", "show-api", "-o", "raw", "--unsafe-tty"}, {}},
      {{"pr", "show-api", "-o", "json"}, {}},
  };
  for (const Case& c : cases) {
    output::testing::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    TestApp t;
    Tree tree(t, std::make_shared<output::FdSink>(pty.slave()));
    EXPECT_EQ(FailureOf(tree.Run(c.args)), c.want) << c.args.back();
  }
}

}  // namespace
}  // namespace quinda::app
