/*
 * Turns usage mistakes anywhere in the command tree into error records with guidance, and makes
 * command groups print their help. configureCommandHelp installs everything: commandFlagError for
 * options, a wrapper around each runnable command's argument validator, and groupCheck for
 * commands that only hold others. The wrapper calls argumentHelp for its message, while groupCheck
 * and the help command share unknownCommand. Errors that already carry a record, and requests for
 * help, pass through unchanged.
 */
#include "internal/app/shell/command_help.hpp"

#include <fmt/format.h>

#include <sstream>

#include "internal/app/app.hpp"
#include "internal/base/ascii.hpp"
#include "internal/cli/flag.hpp"
#include "internal/cli/help.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// Completes the sentence "--name needs ...". A type without its own wording falls through to the
// last line, so "string" would give "a valid string value".
std::string wantedForm(std::string_view type) {
  if (type == "bool") return "true or false";
  if (type == "int" || type == "uint" || type == "int64" || type == "uint64") {
    return "a whole number";
  }
  if (type == "duration") return "a duration, such as 30s or 2m";
  return fmt::format("a valid {} value", type);
}

// Drops the seven characters of "quinda ", so "quinda pr view" becomes "pr view". The root's own
// path has no trailing space and stays "quinda".
std::string shortPath(const cli::Command& cmd) {
  std::string path = cmd.CommandPath();
  if (path.starts_with("quinda ")) path.erase(0, 7);
  return path;
}

// A group's only check: it takes no positional argument.
Status groupCheck(cli::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return Fail(unknownCommand(cmd));
}

}  // namespace

Error unknownCommand(const cli::Command& at) {
  return clierr::ToError(clierr::New(
      "unknown_command", "Unrecognized command.\n  Run: " + at.CommandPath() + " --help", 2));
}

Error commandFlagError(cli::Command& cmd, const Error& err) {
  // A help request travels as an error too. It has to leave before the classification below, which
  // would report it as an unrecognized option.
  if (err.Is(cli::HelpRequested())) return err;
  std::string path = cmd.CommandPath();
  std::string first;
  const auto* fe = err.As<cli::FlagError>();
  if (fe != nullptr && fe->Kind() == cli::FlagErrorKind::kNeedsValue) {
    first = "--" + fe->Name() + " needs a value.";
  } else if (fe != nullptr && fe->Kind() == cli::FlagErrorKind::kInvalidValue) {
    first = "--" + fe->Name() + " needs " + wantedForm(fe->TypeName()) + ".";
  } else {
    first = "Unrecognized option. Check the options for " + path + ".";
  }
  return clierr::ToError(
      clierr::Wrap("invalid_flag", first + "\n  Run: " + path + " --help", 2, err));
}

std::string argumentHelp(const cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string path = cmd.CommandPath();
  const std::string short_path = shortPath(cmd);
  const std::string& pattern = cmd.Pattern();
  std::vector<std::string> lines;
  std::string general = "Check the arguments for " + path + ".";
  // The specific messages are for an empty argument list only. With "pr view 1 2" a number was
  // given, so "A pull request number is required." would mislead and the general line is used.
  if (!args.empty()) {
    lines.push_back(general);
  } else if (pattern.find("<pr-id>") != std::string::npos) {
    lines.push_back("A pull request number is required.");
  } else if (pattern.find("<pipeline") != std::string::npos) {
    lines.push_back("A Pipeline run is required. Use its UUID or a build number such as '#123'.");
  } else if (short_path == "api call" || short_path == "api describe") {
    lines.push_back("An API operation is required. Copy its exact identity from quinda api list.");
  } else if (short_path == "api request") {
    lines.push_back("An HTTP method and API path are required.");
  } else {
    lines.push_back(general);
  }
  lines.push_back("  Usage: " + cmd.UseLine());
  std::istringstream example(cmd.Example());
  // Only the first example line that starts with "quinda " is quoted; shell comments such as "#
  // show one" are skipped.
  for (std::string line; std::getline(example, line);) {
    // getline took the line feed; indentation and a CRLF's carriage return go.
    std::string t(ascii::Trim(line, " \t\r"));
    if (t.starts_with("quinda ")) {
      lines.push_back("  Example: " + t);
      break;
    }
  }
  // These hints do not depend on args, so they also follow the general message.
  if (short_path == "auth switch") {
    lines.push_back("  Find saved login names with quinda auth list.");
  } else if (short_path.starts_with("pipeline log ") || short_path == "pipeline step get") {
    lines.push_back(
        "  Find step UUIDs: quinda pipeline step list '#123' --repo workspace/repository");
  } else if (short_path.starts_with("pr ") && pattern.find("<pr-id>") != std::string::npos) {
    lines.push_back("  Find pull requests: quinda pr list --repo workspace/repository");
  }
  lines.push_back("  Help: " + path + " --help");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

void configureCommandHelp(cli::Command& root) {
  root.SetFlagErrorFunc(commandFlagError);
  // Each command as it is built: a run builds only the groups it reaches.
  cli::VisitEach(root, [](cli::Command& cmd) {
    if (cmd.Runnable()) {
      // Taken before SetArgs replaces it and captured by copy, so the wrapper calls the original
      // validator and not itself.
      cli::ArgsValidator own = cmd.Args();
      if (!own) return;
      cmd.SetArgs([own](cli::Command& c, const std::vector<std::string>& args) -> Status {
        Status s = own(c, args);
        // A validator that made its own record keeps its code, message and exit status; only plain
        // errors get the "invalid_arguments" guidance.
        if (s || clierr::Find(s.error()) != nullptr) return s;
        return clierr::Fail(clierr::Wrap("invalid_arguments", argumentHelp(c, args), 2, s.error()));
      });
      return;
    }
    // Reached only by commands that had nothing to run. SetRun below gives them an action, so the
    // Runnable check has to come first.
    cmd.SetAnnotation(kHelpGroup, "true");
    cmd.SetArgs(groupCheck);
    cmd.SetRun([](cli::Command& c, const std::vector<std::string>&) { return c.PrintHelp(); });
  });
  cli::Command& help = cli::AddHelpCommand(root);
  help.SetRun([](cli::Command& self, const std::vector<std::string>& args) -> Status {
    size_t used = 0;
    cli::Command& target = self.Root().FindByPath(args, &used);
    // used counts the words that matched. For "help pr nope" it is 1 of 2 and target is pr, so the
    // error points to "quinda pr --help".
    if (used < args.size()) return Fail(unknownCommand(target));
    return target.PrintHelp();
  });
}

}  // namespace quinda::app
