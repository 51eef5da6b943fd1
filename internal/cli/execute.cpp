/*
 * Turns argument words into the run of one command of a tree. Execute prepares the root, Find
 * walks down by command words and keeps the words it doesn't use, and ExecuteCommand takes these
 * through ParseFlags, the validator and the hooks. Find only decides which words are option
 * values, while ParseFlags later sets them, so the two must agree on how an option's value is
 * written. Failures travel back as a Status, and Execute alone writes an error report.
 */
#include "internal/cli/execute.hpp"

#include <memory>
#include <string_view>

#include "internal/cli/completion.hpp"
#include "internal/cli/help.hpp"

namespace quinda::cli {
namespace {

// With a flag, its own name and type name go into the error and the name argument is ignored;
// without one, name is used and the type name stays empty.
Status FlagFail(FlagErrorKind kind, const Flag* flag, std::string name, std::string typed,
                std::string value = {}, Error cause = Error()) {
  std::string type_name = flag ? std::string(flag->TypeName()) : std::string();
  return Fail(Error(std::make_shared<FlagError>(kind, flag ? flag->Name() : std::move(name),
                                                std::move(typed), std::move(type_name),
                                                std::move(value), std::move(cause))));
}

Status SetValue(Flag& flag, std::string_view value, const std::string& typed) {
  Status s = flag.Set(value);
  if (s) return s;
  return FlagFail(FlagErrorKind::kInvalidValue, &flag, {}, typed, std::string(value), s.error());
}

// "--name", "--name=value" or "--name value" at args[i]; i moves past a
// separate value.
Status ParseLongOption(Command& cmd, const std::vector<std::string>& args, size_t& i) {
  const std::string& a = args[i];
  std::string_view body = std::string_view(a).substr(2);
  // body has a first character, since ParseFlags takes a bare "--" before it calls here. "---x"
  // and "--=x" are refused.
  if (body.front() == '-' || body.front() == '=') {
    return FlagFail(FlagErrorKind::kBadSyntax, nullptr, {}, a);
  }
  size_t eq = body.find('=');
  std::string name(body.substr(0, eq));
  Flag* f = cmd.LookupFlag(name);
  if (f == nullptr) return FlagFail(FlagErrorKind::kUnknownFlag, nullptr, name, "--" + name);
  // Only the first '=' splits: "--output=a=b" sets "a=b", and "--output=" sets an empty value
  // instead of asking for one.
  if (eq != std::string_view::npos) {
    if (f->SwitchOnly()) return FlagFail(FlagErrorKind::kValueNotAllowed, f, {}, a);
    return SetValue(*f, body.substr(eq + 1), a);
  }
  if (!f->TakesValue()) return SetValue(*f, "true", a);
  // The next word is taken whatever it looks like, so "--output --help" sets output to "--help".
  if (i + 1 < args.size()) {
    ++i;
    return SetValue(*f, args[i], a);
  }
  return FlagFail(FlagErrorKind::kNeedsValue, f, {}, "--" + name);
}

// One or more one-letter options at args[i]: "-v", "-vx", "-ojson",
// "-o json", "-o=json"; i moves past a separate value.
Status ParseShortOptions(Command& cmd, const std::vector<std::string>& args, size_t& i) {
  const std::string& a = args[i];
  std::string_view letters = std::string_view(a).substr(1);
  for (size_t j = 0; j < letters.size(); ++j) {
    char c = letters[j];
    Flag* f = cmd.LookupShortFlag(c);
    if (f == nullptr) {
      return FlagFail(FlagErrorKind::kUnknownShorthand, nullptr, std::string(1, c), a);
    }
    std::string_view rest = letters.substr(j + 1);
    if (!rest.empty() && rest.front() == '=') {
      if (f->SwitchOnly()) return FlagFail(FlagErrorKind::kValueNotAllowed, f, {}, a);
      return SetValue(*f, rest.substr(1), a);
    }
    if (!f->TakesValue()) {
      // Goes on to the next letter; if a later one fails, the switches before it stay set.
      if (Status s = SetValue(*f, "true", a); !s) return s;
      continue;
    }
    if (!rest.empty()) return SetValue(*f, rest, a);
    if (i + 1 < args.size()) {
      ++i;
      return SetValue(*f, args[i], a);
    }
    return FlagFail(FlagErrorKind::kNeedsValue, f, {}, std::string("-") + c);
  }
  return {};
}

}  // namespace

bool IsOptionWord(std::string_view a) {
  return a.size() >= 2 && a[0] == '-';
}

Status ParseFlags(Command& cmd, const std::vector<std::string>& args,
                  std::vector<std::string>* positionals) {
  // -1 stands for no "--"; set afresh so that an earlier parse leaves no position behind.
  cmd.args_len_at_dash_ = -1;
  if (cmd.DisableFlagParsing()) {
    positionals->insert(positionals->end(), args.begin(), args.end());
    return {};
  }
  cmd.InitDefaultHelpFlag();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // "a -- b c" records 1 and leaves a, b, c as positionals; the "--" itself is dropped.
      cmd.args_len_at_dash_ = static_cast<int>(positionals->size());
      positionals->insert(positionals->end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!IsOptionWord(a)) {
      positionals->push_back(a);
      continue;
    }
    // IsOptionWord guarantees a[1]. The helpers move i onto a separate value, and the loop's ++i
    // then steps past it.
    Status s = a[1] == '-' ? ParseLongOption(cmd, args, i) : ParseShortOptions(cmd, args, i);
    if (!s) return s;
  }
  return {};
}

Found Find(Command& root, const std::vector<std::string>& args) {
  Found found;
  Command* cmd = &root;
  bool words_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checked for each word with the command reached so far: one that disables flag parsing gets
    // everything after its name, even words that name its subcommands.
    if (words_done || cmd->DisableFlagParsing()) {
      found.args.push_back(a);
      continue;
    }
    if (a == "--") {
      words_done = true;
      found.args.push_back(a);
      continue;
    }
    if (IsOptionWord(a)) {
      found.args.push_back(a);
      // Skip an option's separate value so it is not taken for a command word.
      if (a[1] == '-') {
        if (a.find('=') == std::string::npos) {
          Flag* f = cmd->LookupFlag(std::string_view(a).substr(2));
          if (f != nullptr && f->TakesValue() && i + 1 < args.size()) {
            found.args.push_back(args[++i]);
          }
        }
        continue;
      }
      // Follows ParseShortOptions: switches are passed over, and the first letter with a value
      // takes the next word only when it ends its own word, as in "-o json" but not "-ojson".
      for (size_t j = 1; j < a.size(); ++j) {
        Flag* f = cmd->LookupShortFlag(a[j]);
        if (f == nullptr) break;
        if (!f->TakesValue()) continue;
        if (j + 1 == a.size() && i + 1 < args.size()) found.args.push_back(args[++i]);
        break;
      }
      continue;
    }
    if (Command* child = cmd->Child(a)) {
      cmd = child;
      continue;
    }
    // The first word that names no subcommand ends the search.
    words_done = true;
    found.args.push_back(a);
  }
  found.command = cmd;
  return found;
}

Status ExecuteCommand(Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  Error flag_error;
  if (Status s = ParseFlags(cmd, args, &positionals); !s) {
    flag_error = s.error();
  } else if (!cmd.DisableFlagParsing()) {
    // Looked at only after the whole parse succeeds, so "--help --bogus" reports the unknown flag.
    Flag* help = cmd.LookupFlag("help");
    if (help != nullptr && help->Type() == FlagType::kBool && help->GetBool()) {
      flag_error = HelpRequested();
    }
  }
  if (flag_error) {
    Error e = flag_error;
    if (FlagErrorFunc handler = cmd.FlagErrorHandler()) {
      // An empty Error from the handler doesn't clear the failure: the original is kept.
      if (Error handled = handler(cmd, flag_error)) e = handled;
    }
    if (e.Is(HelpRequested())) return cmd.PrintHelp();
    return Fail(e);
  }
  // Comes before the Runnable test, so that a stray word at a group is an error and not a help
  // page.
  if (Status s = cmd.ValidateArgs(positionals); !s) return s;
  if (!cmd.Runnable()) return cmd.PrintHelp();

  const RunFunc* persistent_pre = nullptr;
  const RunFunc* persistent_post = nullptr;
  // The two hooks are sought apart, so the nearest pre-run and the nearest post-run may belong to
  // different ancestors.
  for (Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (persistent_pre == nullptr && c->PersistentPreRun()) persistent_pre = &c->PersistentPreRun();
    if (persistent_post == nullptr && c->PersistentPostRun()) {
      persistent_post = &c->PersistentPostRun();
    }
  }
  // Copies: a hook may replace the command's own steps while it runs.
  if (persistent_pre != nullptr) {
    RunFunc f = *persistent_pre;
    if (Status s = f(cmd, positionals); !s) return s;
  }
  if (cmd.PreRun()) {
    RunFunc f = cmd.PreRun();
    if (Status s = f(cmd, positionals); !s) return s;
  }
  {
    RunFunc f = cmd.Run();
    if (Status s = f(cmd, positionals); !s) return s;
  }
  if (cmd.PostRun()) {
    RunFunc f = cmd.PostRun();
    if (Status s = f(cmd, positionals); !s) return s;
  }
  if (persistent_post != nullptr) {
    RunFunc f = *persistent_post;
    if (Status s = f(cmd, positionals); !s) return s;
  }
  return {};
}

Status Execute(Command& root, const std::vector<std::string>& args, Context ctx) {
  root.SetContext(std::move(ctx));
  // Must come before Find, which could not reach these commands otherwise.
  AddCompletionRequestCommands(root);
  Found found = Find(root, args);
  Command& cmd = *found.command;
  Status s = ExecuteCommand(cmd, found.args);
  if (!s && !s.error().Is(HelpRequested())) {
    // The silence settings are the root's, but the text goes to the reached command's error
    // stream; a failed write is ignored so that s is what returns.
    if (!root.SilenceErrors()) (void)cmd.Err().Write("Error: " + s.error().Message() + "\n");
    if (!root.SilenceUsage()) (void)cmd.Err().Write(UsageText(cmd) + "\n");
  }
  return s;
}

std::vector<std::string> ProcessArgs(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace quinda::cli
