// A node of the command tree: its words, texts, annotations, flags, argument
// validator, hooks and run step.
//
// A command without a run step is a group: running it checks its positional
// arguments (so an unknown word can be reported) and then prints its help.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/candidates.hpp"
#include "internal/cli/flag.hpp"
#include "internal/cli/output.hpp"

namespace quinda::cli {

class Command;

// A run step or hook: the command and its positional arguments.
using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
// Checks the positional arguments before any hook runs.
using ArgsValidator = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
// Turns an option error (or HelpRequested()) into the error the command gives.
using FlagErrorFunc = std::function<Error(Command& cmd, const Error& err)>;
// Prints a command's help; the default writes HelpText(cmd) to cmd.Out().

class Command {
 public:
  explicit Command(std::string name);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // --- words and texts -----------------------------------------------------
  const std::string& Name() const { return name_; }
  Command& SetName(std::string name);
  const std::vector<std::string>& Aliases() const { return aliases_; }
  Command& SetAliases(std::vector<std::string> aliases);
  // Name or one of the aliases.
  bool HasNameOrAlias(std::string_view word) const;
  // The text after the name in the usage line, for example "<pr-id>".
  const std::string& Pattern() const { return pattern_; }
  Command& SetPattern(std::string pattern);
  const std::string& Short() const { return short_; }
  Command& SetShort(std::string text);
  const std::string& Long() const { return long_; }
  Command& SetLong(std::string text);
  // Example lines, shown under "Examples:" as given (indent them yourself).
  const std::string& Example() const { return example_; }
  Command& SetExample(std::string text);
  bool Hidden() const { return hidden_; }
  Command& SetHidden(bool hidden = true);

  std::map<std::string, std::string>& Annotations() { return annotations_; }
  const std::map<std::string, std::string>& Annotations() const { return annotations_; }
  // The annotation's value, or empty when absent.
  std::string Annotation(const std::string& key) const;
  Command& SetAnnotation(std::string key, std::string value);

  // --- tree ------------------------------------------------------------------
  // Takes ownership; children stay sorted by name, and a child of the same
  // name is replaced. Returns the added child.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Makes a child in place: parent.Add("list").SetShort(...).
  Command& Add(std::string name);
  // Detaches and returns the child with that name, or null.
  std::unique_ptr<Command> RemoveCommand(std::string_view name);
  // Leaves the children to build, which adds them the first time any of them
  // is asked for (Children, VisibleChildren, Child, FindByPath, AddCommand,
  // RemoveCommand, Walk), so a run makes only the groups its words reach.
  Command& DeferChildren(std::function<void(Command&)> build);
  // Children in name order, hidden ones included.
  std::vector<Command*> Children() const;
  // True while deferred children wait to be built, without building them.
  bool HasChildren() const { return !children_.empty() || static_cast<bool>(deferred_); }
  // Children a user is shown: not hidden.
  std::vector<Command*> VisibleChildren() const;
  // The child whose name, else whose alias, is word; null when none.
  Command* Child(std::string_view word) const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  // The program name and command words: "quinda pr view".
  std::string CommandPath() const;
  // The parent's path, the name and the pattern, with " [flags]" when the
  // command has options: "quinda pr view <pr-id> [flags]".
  std::string UseLine() const;
  // Follows words from this command (names and aliases); gives the deepest
  // command reached and sets *used to the number of words it consumed.
  Command& FindByPath(const std::vector<std::string>& words, size_t* used = nullptr);

  // --- steps -----------------------------------------------------------------
  const RunFunc& Run() const { return run_; }
  Command& SetRun(RunFunc run);
  bool Runnable() const { return static_cast<bool>(run_); }

  // Hooks. The command's own pre-run runs just before its run step, its own
  // post-run just after a run step that succeeded. Of the persistent hooks
  // only the nearest one runs: the command's own when set, else that of its
  // nearest ancestor that has one. Order: persistent pre-run, pre-run, run,
  // post-run, persistent post-run; the first error stops the chain.
  const RunFunc& PreRun() const { return pre_run_; }
  Command& SetPreRun(RunFunc f);
  const RunFunc& PostRun() const { return post_run_; }
  Command& SetPostRun(RunFunc f);
  const RunFunc& PersistentPreRun() const { return persistent_pre_run_; }
  Command& SetPersistentPreRun(RunFunc f);
  const RunFunc& PersistentPostRun() const { return persistent_post_run_; }
  Command& SetPersistentPostRun(RunFunc f);

  // The positional-argument validator; empty means the default rule: a
  // command with children refuses positional arguments with an
  // UnknownCommandError, any other command takes any arguments.
  const ArgsValidator& Args() const { return args_; }
  Command& SetArgs(ArgsValidator v);
  Status ValidateArgs(const std::vector<std::string>& args);

  // The option-error handler; FlagErrorHandler() gives this command's, else
  // its nearest ancestor's, else empty (the error is returned unchanged).
  Command& SetFlagErrorFunc(FlagErrorFunc f);
  FlagErrorFunc FlagErrorHandler() const;

  // Prints this command's help (HelpText) to its output.
  Status PrintHelp();

  // Completes positional arguments (not subcommand names, which the parser
  // offers itself).
  const CompletionFunc& Completion() const { return completion_; }
  Command& SetCompletion(CompletionFunc f);

  // --- streams and switches --------------------------------------------------
  // Not owned. Unset streams come from the nearest ancestor, else the process.
  Command& SetIn(std::istream* in);
  Command& SetOut(Output* out);
  Command& SetErr(Output* err);
  std::istream& In() const;  // the process's standard input when unset
  Output& Out() const;
  Output& Err() const;
  // The parser prints nothing of its own about a failure unless asked: with
  // SetSilenceErrors(false) on the root or the failing command it writes
  // "Error: <message>" to Err(); with SetSilenceUsage(false) also the usage.
  Command& SetSilenceErrors(bool v);
  Command& SetSilenceUsage(bool v);
  bool SilenceErrors() const { return silence_errors_; }
  bool SilenceUsage() const { return silence_usage_; }
  // All words after the command are positional; "--help" too.
  Command& SetDisableFlagParsing(bool v = true);
  bool DisableFlagParsing() const { return disable_flag_parsing_; }

  // --- flags -----------------------------------------------------------------
  // Options of this command only.
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  // Options of this command that every descendant inherits.
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // Local flags and own persistent flags, sorted by name ("Flags:" in help).
  std::vector<Flag*> LocalFlags() const;
  // Persistent flags of the ancestors not shadowed by a nearer flag of the
  // same name, sorted by name ("Global Flags:" in help).
  std::vector<Flag*> InheritedFlags() const;
  // A flag this command accepts, nearest definition first.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShortFlag(char shorthand) const;
  // Adds the local "help" flag (-h unless taken) when there is no flag named
  // help; the parser calls it before parsing and before printing help.
  void InitDefaultHelpFlag();

  // --- state of the current run ----------------------------------------------
  // The cancellation context of the run: set by Execute on the root; every
  // command sees the nearest one set.
  Command& SetContext(Context ctx);
  Context Ctx() const;
  // Number of positional arguments before "--", or -1 when there was none.
  int ArgsLenAtDash() const { return args_len_at_dash_; }

 private:
  friend Status ParseFlags(Command& cmd, const std::vector<std::string>& args,
                           std::vector<std::string>* positionals);
  friend void VisitEach(Command& root, std::function<void(Command&)> visit);

  // Runs the deferred build, if any, and gives the children it added the
  // root's VisitEach visitors.
  void buildChildren() const;
  // Visits this command and the children built under it, building none.
  void visitBuilt(const std::function<void(Command&)>& visit);

  std::string name_;
  std::vector<std::string> aliases_;
  std::string pattern_, short_, long_, example_;
  bool hidden_ = false;
  std::map<std::string, std::string> annotations_;
  std::vector<std::unique_ptr<Command>> children_;
  std::function<void(Command&)> deferred_;
  // The visitors of VisitEach, kept on the root.
  std::vector<std::function<void(Command&)>> visitors_;
  Command* parent_ = nullptr;
  RunFunc run_, pre_run_, post_run_, persistent_pre_run_, persistent_post_run_;
  ArgsValidator args_;
  FlagErrorFunc flag_error_;
  CompletionFunc completion_;
  std::istream* in_ = nullptr;
  Output* out_ = nullptr;
  Output* err_ = nullptr;
  bool silence_errors_ = true;
  bool silence_usage_ = true;
  bool disable_flag_parsing_ = false;
  FlagSet flags_;
  FlagSet persistent_flags_;
  std::optional<Context> ctx_;
  int args_len_at_dash_ = -1;
};

// --- positional-argument validators -------------------------------------------

// Refuses any positional argument.
ArgsValidator NoArgs();
ArgsValidator ArbitraryArgs();
ArgsValidator ExactArgs(size_t n);
ArgsValidator MinimumNArgs(size_t n);
ArgsValidator MaximumNArgs(size_t n);
ArgsValidator RangeArgs(size_t min, size_t max);
// Runs each validator in turn; the first error wins.
ArgsValidator MatchAll(std::vector<ArgsValidator> validators);

// A word given where a group expected one of its subcommands.
class UnknownCommandError final : public ErrorNode {
 public:
  UnknownCommandError(std::string word, std::string path)
      : word_(std::move(word)), path_(std::move(path)) {}
  const std::string& Word() const { return word_; }
  const std::string& CommandPath() const { return path_; }
  std::string Text() const override;
  const ErrorNode* CauseNode() const override { return nullptr; }

 private:
  std::string word_, path_;
};

// A wrong number of positional arguments, from the validators above.
class ArgumentCountError final : public ErrorNode {
 public:
  explicit ArgumentCountError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const ErrorNode* CauseNode() const override { return nullptr; }

 private:
  std::string text_;
};

// Visits cmd and its descendants, each before its children, children in name
// order; hidden commands included. Deferred children are built on the way.
void Walk(Command& cmd, const std::function<void(Command&)>& visit);
// Visits root and every command built under it so far, each before its
// children, and then each command a deferred build adds to the tree, when it
// is added: every command meets the visit once, as a Walk over the whole tree
// made eagerly would give it, without building what a run never reaches.
// Commands added later by AddCommand outside a deferred build are not visited.
void VisitEach(Command& root, std::function<void(Command&)> visit);

}  // namespace quinda::cli
