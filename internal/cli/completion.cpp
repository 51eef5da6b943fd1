#include "internal/cli/completion.hpp"

#include <memory>

#include "internal/cli/execute.hpp"

namespace quinda::cli {
namespace {

std::string FirstLine(std::string_view s) {
  std::string out(s.substr(0, s.find('\n')));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

// The flag whose value the next word is, when word is an option that takes a
// separate value and was given without one ("--repo", "-o", "-vo").
Flag* PendingValueFlag(Command& cmd, std::string_view word) {
  if (!IsOptionWord(word) || word == "--" || word.find('=') != std::string_view::npos) {
    return nullptr;
  }
  if (word[1] == '-') {
    Flag* f = cmd.LookupFlag(word.substr(2));
    return f != nullptr && f->TakesValue() ? f : nullptr;
  }
  for (size_t j = 1; j < word.size(); ++j) {
    Flag* f = cmd.LookupShortFlag(word[j]);
    if (f == nullptr) return nullptr;
    if (f->TakesValue()) return j + 1 == word.size() ? f : nullptr;  // else the value is inline
  }
  return nullptr;
}

// Whether the words may still hold options: not after "--", nor for a
// command that parses none.
bool OptionsOpen(Command& cmd, const std::vector<std::string>& rest) {
  bool options_open = !cmd.DisableFlagParsing();
  for (const std::string& a : rest) {
    if (a == "--") options_open = false;
  }
  return options_open;
}

// The option whose value is being completed, and what of the value is typed.
struct ValueToComplete {
  Flag* flag = nullptr;
  std::string prefix;
  bool unknown = false;  // "--name=..." of a flag the command lacks: nothing to offer
};

// Completing an option's value: "--output=j", or "--output j" / "-o j"; the
// option word of the second form leaves rest.
ValueToComplete FindValueToComplete(Command& cmd, const std::string& to_complete,
                                    std::vector<std::string>& rest) {
  ValueToComplete value;
  size_t eq = to_complete.find('=');
  if (IsOptionWord(to_complete) && eq != std::string::npos) {
    std::string_view name = std::string_view(to_complete).substr(0, eq);
    if (name.starts_with("--")) {
      value.flag = cmd.LookupFlag(name.substr(2));
    } else if (name.size() >= 2) {
      value.flag = cmd.LookupShortFlag(name.back());
    }
    if (value.flag == nullptr) {
      value.unknown = true;
      return value;
    }
    value.prefix = to_complete.substr(eq + 1);
  } else if (!to_complete.starts_with("-") && !rest.empty()) {
    value.flag = PendingValueFlag(cmd, rest.back());
    if (value.flag != nullptr) {
      rest.pop_back();
      value.prefix = to_complete;
    }
  }
  return value;
}

// The command's own and inherited options that fit, long and short.
Completions FlagCompletions(Command& cmd, const std::string& to_complete) {
  Completions out;
  out.directive = kDirectiveNoFileComp;
  auto offer = [&](Flag* f) {
    if (f->Hidden() || (f->Changed() && !f->Repeatable())) return;
    std::string desc = FirstLine(f->Usage());
    if (std::string name = "--" + f->Name(); name.starts_with(to_complete)) {
      out.candidates.push_back({name, desc});
    }
    if (f->Shorthand() != '\0') {
      std::string name = std::string("-") + f->Shorthand();
      if (name.starts_with(to_complete)) out.candidates.push_back({name, desc});
    }
  };
  for (Flag* f : cmd.LocalFlags()) offer(f);
  for (Flag* f : cmd.InheritedFlags()) offer(f);
  return out;
}

// The subcommands that fit, while no argument is given, followed by what
// the command's own completion offers.
Completions ArgumentCompletions(Command& cmd, const std::vector<std::string>& positionals,
                                const std::string& to_complete) {
  Completions out;
  bool offered_commands = false;
  if (positionals.empty() && cmd.HasChildren()) {
    offered_commands = true;
    out.directive = kDirectiveNoFileComp;
    for (Command* c : cmd.VisibleChildren()) {
      if (c->Name().starts_with(to_complete)) {
        out.candidates.push_back({c->Name(), FirstLine(c->Short())});
        continue;
      }
      // An alias is offered only when the name itself does not fit.
      for (const std::string& alias : c->Aliases()) {
        if (alias.starts_with(to_complete)) {
          out.candidates.push_back({alias, FirstLine(c->Short())});
          break;
        }
      }
    }
  }
  if (cmd.Completion()) {
    Completions more = cmd.Completion()(cmd, positionals, to_complete);
    out.candidates.insert(out.candidates.end(), more.candidates.begin(), more.candidates.end());
    out.directive = more.directive;
  } else if (!offered_commands) {
    out.directive = kDirectiveDefault;
  }
  return out;
}

Status RunRequest(Command& self, const std::vector<std::string>& args, bool descriptions) {
  std::string error;
  Completions c = Complete(self.Root(), args, &error);
  // Standard error is for people debugging a script; the scripts drop it.
  if (!error.empty()) (void)self.Err().Write("[Error] " + error + "\n");
  Status s = self.Out().Write(FormatCompletions(c, descriptions));
  (void)self.Err().Write("Completion ended with directive: " + DirectiveNames(c.directive) + "\n");
  return s;
}

}  // namespace

CompletionFunc FixedCompletions(std::vector<Candidate> words, unsigned directive) {
  return [words = std::move(words), directive](Command&, const std::vector<std::string>&,
                                               const std::string& to_complete) {
    Completions out;
    out.directive = directive;
    for (const Candidate& c : words) {
      if (c.value.starts_with(to_complete)) out.candidates.push_back(c);
    }
    return out;
  };
}

std::string DirectiveNames(unsigned d) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {kDirectiveError, "ShellCompDirectiveError"},
      {kDirectiveNoSpace, "ShellCompDirectiveNoSpace"},
      {kDirectiveNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kDirectiveFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kDirectiveFilterDirs, "ShellCompDirectiveFilterDirs"},
      {kDirectiveKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  if (d >= 64) return "ERROR: unexpected ShellCompDirective value: " + std::to_string(d);
  std::string out;
  for (auto [bit, name] : kNames) {
    if ((d & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

void AddCompletionRequestCommands(Command& root) {
  for (bool descriptions : {true, false}) {
    std::string name(descriptions ? kCompleteCommand : kCompleteNoDescCommand);
    if (root.Child(name) != nullptr) continue;
    Command& c = root.Add(name);
    c.SetHidden()
        .SetDisableFlagParsing()
        .SetArgs(ArbitraryArgs())
        .SetPattern("[command-line]")
        .SetShort("Request shell completion choices for the specified command-line")
        .SetLong(name +
                 " is a special command that is used by the shell completion logic\n"
                 "to request completion choices for the specified command-line.");
    c.SetRun([descriptions](Command& self, const std::vector<std::string>& args) {
      return RunRequest(self, args, descriptions);
    });
  }
}

Completions Complete(Command& root, const std::vector<std::string>& words, std::string* error) {
  std::vector<std::string> before(words.begin(), words.empty() ? words.end() : words.end() - 1);
  std::string to_complete = words.empty() ? std::string() : words.back();
  Found found = Find(root, before);
  Command& cmd = *found.command;
  cmd.InitDefaultHelpFlag();
  std::vector<std::string> rest = std::move(found.args);

  const bool options_open = OptionsOpen(cmd, rest);
  ValueToComplete value;
  if (options_open) value = FindValueToComplete(cmd, to_complete, rest);
  if (value.unknown) return {};

  std::vector<std::string> positionals;
  if (Status s = ParseFlags(cmd, rest, &positionals); !s) {
    if (error != nullptr) *error = s.error().Message();
    return {};
  }

  if (value.flag != nullptr) {
    if (value.flag->Completion()) return value.flag->Completion()(cmd, positionals, value.prefix);
    return {};  // the shell completes file names
  }
  if (options_open && cmd.ArgsLenAtDash() < 0 && to_complete.starts_with("-")) {
    return FlagCompletions(cmd, to_complete);
  }
  return ArgumentCompletions(cmd, positionals, to_complete);
}

std::string FormatCompletions(const Completions& completions, bool descriptions) {
  std::string out;
  for (const Candidate& c : completions.candidates) {
    std::string value = FirstLine(c.value);
    out += value;
    std::string desc = FirstLine(c.description);
    // Appended piece by piece: GCC 12 at -O3 flags "x" + string with a false -Wrestrict.
    if (descriptions && !desc.empty()) out.append("\t").append(desc);
    out += "\n";
  }
  out.append(":").append(std::to_string(completions.directive)).append("\n");
  return out;
}

}  // namespace quinda::cli
