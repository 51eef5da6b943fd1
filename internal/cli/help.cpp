/*
 * Builds the help and usage texts of a command and adds the "help" command that prints them.
 * HelpText puts the description in front of UsageText, which adds each section only if it has
 * content and calls FlagUsages for the local and the inherited flags. Sections bring their own
 * leading newlines and leave none at the end, so they can be joined in any combination; UsageText
 * adds the single closing newline. The help command resolves its arguments to a command and leaves
 * the printing to that command.
 */
#include "internal/cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quinda::cli {
namespace {

// Removes the newline FlagUsages puts after its last row; otherwise the "\n\n" that opens the next
// section would leave two blank lines.
std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// Quotes like Go's %q for the texts defaults usually hold.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those of UTF-8 text, 0x80 and up, pass through
  // unchanged; as negative chars they would fall under the 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Decides by the default's text whether the "(default ...)" note is left out: a duration of "0s"
// gets none, "30s" does. The texts must match what the flag values print, and the last branch
// covers the four integer types.
bool IsZeroDefault(const Flag& f) {
  const std::string& d = f.DefaultText();
  switch (f.Type()) {
    case FlagType::kBool:
      return d == "false";
    case FlagType::kString:
      return d.empty();
    case FlagType::kDuration:
      return d == "0s";
    case FlagType::kStringSlice:
    case FlagType::kStringArray:
      return d == "[]";
    default:
      return d == "0";
  }
}

// The value's placeholder and the usage text without the backquotes.
std::pair<std::string, std::string> Placeholder(const Flag& f) {
  const std::string& usage = f.Usage();
  // A backquoted word in the usage names the value: "write to `file` now" gives the placeholder
  // "file" and the text "write to file now". With a single backquote the type decides instead, and
  // the backquote stays in the text.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string plain = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, plain};
    }
  }
  switch (f.Type()) {
    case FlagType::kBool:
      // An empty placeholder makes FlagUsages print the bare name, since a bool takes no separate
      // value word.
      return {"", usage};
    case FlagType::kInt64:
      return {"int", usage};
    case FlagType::kUint64:
      return {"uint", usage};
    case FlagType::kStringSlice:
      return {"strings", usage};
    default:
      return {std::string(f.TypeName()), usage};
  }
}

// Guards the section headings: FlagUsages skips hidden flags, so a list of only hidden ones would
// leave a heading with nothing below it.
bool AnyVisible(const std::vector<Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](Flag* f) { return !f->Hidden(); });
}

}  // namespace

// Works in two passes, because the column where the usage texts start depends on the longest left
// part, known only after all rows are built.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  struct Row {
    std::string left, right;
  };
  std::vector<Row> rows;
  size_t width = 0;
  for (Flag* f : flags) {
    // Skipped before the width is measured, so that a long hidden name does not widen the column.
    if (f->Hidden()) continue;
    Row row;
    if (f->Shorthand() != '\0') {
      row.left = fmt::format("  -{}, --{}", f->Shorthand(), f->Name());
    } else {
      // Six spaces, the length of "  -x, ", keep the long names aligned whether or not a flag has
      // a short one.
      row.left = fmt::format("      --{}", f->Name());
    }
    auto [placeholder, usage] = Placeholder(*f);
    if (!placeholder.empty()) row.left += " " + placeholder;
    row.right = usage;
    if (!IsZeroDefault(*f)) {
      // Only strings are quoted, which makes blanks and control characters in the default visible;
      // other types print their text as it is.
      if (f->Type() == FlagType::kString) {
        row.right += " (default " + Quote(f->DefaultText()) + ")";
      } else {
        row.right += " (default " + f->DefaultText() + ")";
      }
    }
    width = std::max(width, row.left.size());
    rows.push_back(std::move(row));
  }
  std::string out;
  // Appended: GCC 12 at -O3 flags "\n" + string with a false -Wrestrict.
  std::string indent = std::string("\n").append(width + 3, ' ');
  for (const Row& row : rows) {
    // Line breaks inside a usage text continue under its first line, not at the left margin.
    std::string right;
    for (char c : row.right) {
      if (c == '\n')
        right += indent;
      else
        right += c;
    }
    // The padding brings each row to width + 3: with a widest left part of 20, a row of 14 gets 9
    // spaces, and both texts start at column 23.
    out += row.left + std::string(width + 3 - row.left.size(), ' ') + right + "\n";
  }
  return out;
}

std::string UsageText(Command& cmd) {
  // Has to run before the flag lists are read below, so that a help flag it defines is listed as
  // well.
  cmd.InitDefaultHelpFlag();
  std::vector<Command*> subs = cmd.VisibleChildren();
  std::string out = "Usage:";
  // A runnable command that has visible children gets both usage lines.
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  if (!subs.empty()) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.Aliases().empty()) {
    out += "\n\nAliases:\n  " + cmd.Name();
    for (const std::string& a : cmd.Aliases()) out += ", " + a;
  }
  if (!cmd.Example().empty()) out += "\n\nExamples:\n" + cmd.Example();
  if (!subs.empty()) {
    // Names are padded to at least 11 characters, so "run" is followed by 8 spaces and the
    // separating one. A longer name raises pad for all rows, which also keeps the subtraction
    // below from going under zero.
    size_t pad = 11;
    for (Command* c : subs) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : subs) {
      out += "\n  " + c->Name() + std::string(pad - c->Name().size(), ' ') + " " + c->Short();
    }
  }
  std::vector<Flag*> local = cmd.LocalFlags();
  if (AnyVisible(local)) out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  std::vector<Flag*> inherited = cmd.InheritedFlags();
  if (AnyVisible(inherited)) out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  if (!subs.empty()) {
    out += "\n\nUse \"" + cmd.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string HelpText(Command& cmd) {
  std::string out;
  // Falls back to the short text if there is no long one. Trimming first ensures exactly one blank
  // line before the usage, however the text ends.
  std::string text = TrimRight(cmd.Long().empty() ? cmd.Short() : cmd.Long());
  if (!text.empty()) out = text + "\n\n";
  if (cmd.Runnable() || cmd.HasChildren()) out += UsageText(cmd);
  return out;
}

Command& AddHelpCommand(Command& root) {
  // Returns an existing "help" child unchanged, so a program can supply its own and a repeated
  // call adds nothing.
  if (Command* existing = root.Child("help")) return *existing;
  Command& help = root.Add("help");
  help.SetPattern("[command]")
      .SetShort("Help about any command")
      .SetLong("Help provides help for any command in the application.\nSimply type " +
               root.Name() + " help [path to command] for full details.")
      .SetArgs(ArbitraryArgs());
  help.SetRun([](Command& self, const std::vector<std::string>& args) -> Status {
    // FindByPath reports in used how many words it matched. If some are left, args[used] is the
    // first unknown one: for "help run foo", where run has no child foo, used is 1 and the error
    // names "foo" together with the path of run.
    size_t used = 0;
    Command& target = self.Root().FindByPath(args, &used);
    if (used < args.size()) {
      return Fail(Error(std::make_shared<UnknownCommandError>(args[used], target.CommandPath())));
    }
    return target.PrintHelp();
  });
  help.SetCompletion(
      [](Command& self, const std::vector<std::string>& args, const std::string& to_complete) {
        Completions out;
        // The candidates are command names, so the shell must not offer file names when none
        // match.
        out.directive = kDirectiveNoFileComp;
        size_t used = 0;
        Command& at = self.Root().FindByPath(args, &used);
        // A word already typed that matches no command leaves nothing sensible to offer, as the
        // children of the last match would belong to a different path.
        if (used < args.size()) return out;
        for (Command* c : at.VisibleChildren()) {
          if (c->Name().starts_with(to_complete)) out.candidates.push_back({c->Name(), c->Short()});
        }
        return out;
      });
  return help;
}

}  // namespace quinda::cli
