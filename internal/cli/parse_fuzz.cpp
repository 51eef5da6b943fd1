// Feeds arbitrary command lines (words separated by NUL bytes) through the
// whole parser, the completion protocol included, on a small fixed tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/cli/execute.hpp"
#include "internal/cli/help.hpp"

namespace cli = quinda::cli;

// Builds a new tree for each input, so no parsed flag value carries over to the next one. Returns
// 0 whether or not the command line was valid.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Starts with one empty word, so empty input still passes one argument. The bytes of "run", NUL,
  // "x" give two words.
  std::vector<std::string> args(1);
  // The loop stops once a 64th word is opened, so that word stays empty and at most 63 carry
  // bytes.
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  cli::StringOutput out, err;
  cli::Command root("prog");
  // Errors and usage texts are left on so that their printing is exercised too.
  root.SetOut(&out).SetErr(&err).SetSilenceErrors(false).SetSilenceUsage(false);
  root.PersistentFlags().String("output", 'o', "auto", "format");
  root.PersistentFlags().Bool("debug", 'd', false, "debug");
  cli::Command& run = root.Add("run");
  run.SetAliases({"r"}).SetArgs(cli::RangeArgs(0, 3));
  run.Flags().Int("count", 'c', 1, "count");
  run.Flags().Uint64("size", 0, 0, "size");
  run.Flags().DurationFlag("wait", 'w', cli::Duration(0), "wait");
  run.Flags().StringSlice("tag", 't', {}, "tags");
  run.Flags().StringArray("header", 'H', {}, "headers");
  run.Flags().Bool("force", 0, false, "force").SetSwitchOnly();
  run.SetRun([](cli::Command&, const std::vector<std::string>&) -> quinda::Status { return {}; });
  root.Add("group").Add("leaf").SetRun(
      [](cli::Command&, const std::vector<std::string>&) -> quinda::Status { return {}; });
  cli::AddHelpCommand(root);
  (void)cli::Execute(root, args);
  return 0;
}
