/*
 * Implements a tree of commands with their flags, streams, argument validators and visitors. Each
 * command owns its children, kept in name order, and holds a plain pointer back to its parent.
 * Children may be deferred: the first call that needs them runs the stored builder, then shows the
 * new commands to the visitors kept at the root. Streams, context, flag error handler and
 * persistent flags are looked up from the command towards the root, so the nearest setting wins.
 */
#include "internal/cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "internal/cli/help.hpp"

namespace quinda::cli {

Command::Command(std::string name) : name_(std::move(name)) {}

// AddCommand finds its insertion point by binary search, so a rename must sort the siblings again.
Command& Command::SetName(std::string name) {
  name_ = std::move(name);
  if (parent_ != nullptr) {
    // Keep the parent's children in name order.
    std::stable_sort(parent_->children_.begin(), parent_->children_.end(),
                     [](const auto& a, const auto& b) { return a->name_ < b->name_; });
  }
  return *this;
}

Command& Command::SetAliases(std::vector<std::string> aliases) {
  aliases_ = std::move(aliases);
  return *this;
}

bool Command::HasNameOrAlias(std::string_view word) const {
  if (name_ == word) return true;
  return std::find(aliases_.begin(), aliases_.end(), word) != aliases_.end();
}

Command& Command::SetPattern(std::string pattern) {
  pattern_ = std::move(pattern);
  return *this;
}
Command& Command::SetShort(std::string text) {
  short_ = std::move(text);
  return *this;
}
Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::SetExample(std::string text) {
  example_ = std::move(text);
  return *this;
}
Command& Command::SetHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

// A missing key and an empty value look the same to the caller.
std::string Command::Annotation(const std::string& key) const {
  auto it = annotations_.find(key);
  return it == annotations_.end() ? std::string() : it->second;
}

Command& Command::SetAnnotation(std::string key, std::string value) {
  annotations_[std::move(key)] = std::move(value);
  return *this;
}

// Takes ownership of child, which must not be null. The returned reference stays valid when the
// list grows or is sorted, because the list holds pointers and the command itself does not move.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The deferred children come first, so a later child of the same name
  // still replaces the earlier one.
  buildChildren();
  // Two children of one name could never both be reached: the newer wins.
  RemoveCommand(child->name_);
  child->parent_ = this;
  auto pos = std::upper_bound(children_.begin(), children_.end(), child->name_,
                              [](const std::string& n, const auto& c) { return n < c->name_; });
  // insert returns an iterator to the owning pointer, hence two dereferences to reach the command.
  return **children_.insert(pos, std::move(child));
}

Command& Command::Add(std::string name) {
  return AddCommand(std::make_unique<Command>(std::move(name)));
}

// Matches the name only, not aliases. Ownership passes to the caller, and the removed command
// becomes the root of its own subtree; dropping the result destroys that subtree.
std::unique_ptr<Command> Command::RemoveCommand(std::string_view name) {
  buildChildren();
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if ((*it)->name_ == name) {
      std::unique_ptr<Command> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

// Runs a builder that is still pending before storing the new one, which would otherwise overwrite
// it and lose its children.
Command& Command::DeferChildren(std::function<void(Command&)> build) {
  buildChildren();
  deferred_ = std::move(build);
  return *this;
}

void Command::buildChildren() const {
  if (!deferred_) return;
  // The children are part of the command's value, only built on first look.
  auto* self = const_cast<Command*>(this);
  // The builder is taken out and cleared before it runs. It will usually call AddCommand, which
  // comes back here and would start the same builder again without end.
  auto build = std::move(self->deferred_);
  self->deferred_ = nullptr;
  // Remembers the children already present, so that only those the builder adds are shown to the
  // visitors.
  std::vector<const Command*> before;
  before.reserve(children_.size());
  for (const auto& c : children_) before.push_back(c.get());
  build(*self);
  // A copy: a visit may build more children and so come back here.
  std::vector<std::function<void(Command&)>> visitors = self->Root().visitors_;
  if (visitors.empty()) return;
  // Collected before any visit, since a visit may change children_ while it runs.
  std::vector<Command*> added;
  for (const auto& c : children_) {
    if (std::find(before.begin(), before.end(), c.get()) == before.end()) added.push_back(c.get());
  }
  for (const auto& visit : visitors) {
    for (Command* c : added) c->visitBuilt(visit);
  }
}

// Visits this command and the descendants that are already built, parent first. It reads children_
// directly, so it does not trigger a deferred builder as Children() would.
void Command::visitBuilt(const std::function<void(Command&)>& visit) {
  // Listed before the visit: children the visit itself builds are visited
  // by buildChildren, and must not be visited twice.
  std::vector<Command*> built;
  for (const auto& c : children_) built.push_back(c.get());
  visit(*this);
  for (Command* c : built) c->visitBuilt(visit);
}

// A snapshot of plain pointers; the command keeps ownership, so a pointer is good only while its
// child exists.
std::vector<Command*> Command::Children() const {
  buildChildren();
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

std::vector<Command*> Command::VisibleChildren() const {
  buildChildren();
  std::vector<Command*> out;
  for (const auto& c : children_) {
    if (!c->hidden_) out.push_back(c.get());
  }
  return out;
}

// Two passes, so a real name beats an alias: if "delete" has the alias "rm" and a sibling is named
// "rm", the word "rm" finds the sibling even though "delete" sorts first.
Command* Command::Child(std::string_view word) const {
  buildChildren();
  for (const auto& c : children_) {
    if (c->name_ == word) return c.get();
  }
  for (const auto& c : children_) {
    if (c->HasNameOrAlias(word)) return c.get();
  }
  return nullptr;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Names from the root down, joined by spaces: "list" below "pr" below "app" gives "app pr list".
std::string Command::CommandPath() const {
  if (parent_ == nullptr) return name_;
  return parent_->CommandPath() + " " + name_;
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + name_ : name_;
  if (!pattern_.empty()) line += " " + pattern_;
  bool has_flags = !disable_flag_parsing_;
  // A pattern that already places "[flags]" itself does not get a second one.
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Follows words down the tree until one names no child. With {"pr", "list", "7"} it returns "list"
// and sets used to 2, so the caller can treat the rest as arguments. If the first word fails, the
// result is this command and used is 0.
Command& Command::FindByPath(const std::vector<std::string>& words, size_t* used) {
  Command* c = this;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    Command* next = c->Child(words[i]);
    if (next == nullptr) break;
    c = next;
  }
  if (used != nullptr) *used = i;
  return *c;
}

Command& Command::SetRun(RunFunc run) {
  run_ = std::move(run);
  return *this;
}
Command& Command::SetPreRun(RunFunc f) {
  pre_run_ = std::move(f);
  return *this;
}
Command& Command::SetPostRun(RunFunc f) {
  post_run_ = std::move(f);
  return *this;
}
Command& Command::SetPersistentPreRun(RunFunc f) {
  persistent_pre_run_ = std::move(f);
  return *this;
}
Command& Command::SetPersistentPostRun(RunFunc f) {
  persistent_post_run_ = std::move(f);
  return *this;
}
Command& Command::SetArgs(ArgsValidator v) {
  args_ = std::move(v);
  return *this;
}

// A validator that was set decides alone. Without one, a command with children reports its first
// argument as an unknown command, and a command without children accepts any arguments.
Status Command::ValidateArgs(const std::vector<std::string>& args) {
  if (args_) return args_(*this, args);
  if (HasChildren() && !args.empty()) {
    return Fail(Error(std::make_shared<UnknownCommandError>(args[0], CommandPath())));
  }
  return {};
}

Command& Command::SetFlagErrorFunc(FlagErrorFunc f) {
  flag_error_ = std::move(f);
  return *this;
}

// Returns an empty function when no command up to the root has a handler, so test the result
// before calling it.
FlagErrorFunc Command::FlagErrorHandler() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->flag_error_) return c->flag_error_;
  }
  return {};
}

Status Command::PrintHelp() {
  // Added before the text is made, so that HelpText finds the help flag on the command.
  InitDefaultHelpFlag();
  return Out().Write(HelpText(*this));
}

Command& Command::SetCompletion(CompletionFunc f) {
  completion_ = std::move(f);
  return *this;
}

// The stream is not owned and must outlive its use. Null removes the setting, and the lookup moves
// on to the parent.
Command& Command::SetIn(std::istream* in) {
  in_ = in;
  return *this;
}
Command& Command::SetOut(Output* out) {
  out_ = out;
  return *this;
}

std::istream& Command::In() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return std::cin;
}
Command& Command::SetErr(Output* err) {
  err_ = err;
  return *this;
}

// Set at the root, an output serves every command below that has no nearer one; with none set,
// standard output is used.
Output& Command::Out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return StandardOutput();
}

Output& Command::Err() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return StandardError();
}

Command& Command::SetSilenceErrors(bool v) {
  silence_errors_ = v;
  return *this;
}
Command& Command::SetSilenceUsage(bool v) {
  silence_usage_ = v;
  return *this;
}
Command& Command::SetDisableFlagParsing(bool v) {
  disable_flag_parsing_ = v;
  return *this;
}

// A flag in flags_ hides a persistent flag of the same name on this command, so each name is
// listed once.
std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out = flags_.All();
  for (Flag* f : persistent_flags_.All()) {
    if (flags_.Lookup(f->Name()) == nullptr) out.push_back(f);
  }
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->persistent_flags_.All()) {
      // Keeps an ancestor's flag only if a lookup from here ends at that very flag. One hidden by
      // a nearer flag of the same name is left out.
      if (LookupFlag(f->Name()) == f) out.push_back(f);
    }
  }
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  return out;
}

// Searches the command's own flags, then persistent flags from this command up to the root. An
// ancestor's non-persistent flags are not seen.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShortFlag(char shorthand) const {
  // '\0' marks a flag without a letter, so it must not match one.
  if (shorthand == '\0') return nullptr;
  if (Flag* f = flags_.LookupShort(shorthand)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.LookupShort(shorthand)) {
      // A nearer flag of the same long name hides this one, letter and all.
      if (LookupFlag(f->Name()) == f) return f;
    }
  }
  return nullptr;
}

// Calling it again changes nothing, because the first call's flag is found. An inherited or custom
// "help" flag also counts.
void Command::InitDefaultHelpFlag() {
  if (LookupFlag("help") != nullptr) return;
  // If another flag already answers to 'h', help is registered by its long name only.
  char shorthand = LookupShortFlag('h') == nullptr ? 'h' : '\0';
  flags_.Bool("help", shorthand, false, "help for " + name_);
}

Command& Command::SetContext(Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}

// The nearest context wins, so one set at the root serves the whole tree unless a command sets its
// own.
Context Command::Ctx() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->ctx_) return *c->ctx_;
  }
  return Context::Background();
}

// --- validators ----------------------------------------------------------------

namespace {

// Uses its own error type, so callers can tell a wrong count from an unknown command without
// reading the text.
Status CountError(std::string text) {
  return Fail(Error(std::make_shared<ArgumentCountError>(std::move(text))));
}

}  // namespace

std::string UnknownCommandError::Text() const {
  return fmt::format("unknown command \"{}\" for \"{}\"", word_, path_);
}

// Reports the first extra word as an unknown command, not as a wrong count.
ArgsValidator NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> Status {
    if (args.empty()) return {};
    return Fail(Error(std::make_shared<UnknownCommandError>(args[0], cmd.CommandPath())));
  };
}

ArgsValidator ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) -> Status { return {}; };
}

// ExactArgs(2) given one argument fails with "accepts 2 arg(s), received 1".
ArgsValidator ExactArgs(size_t n) {
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() == n) return {};
    return CountError(fmt::format("accepts {} arg(s), received {}", n, args.size()));
  };
}

ArgsValidator MinimumNArgs(size_t n) {
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() >= n) return {};
    return CountError(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
  };
}

ArgsValidator MaximumNArgs(size_t n) {
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() <= n) return {};
    return CountError(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
  };
}

// Both ends are included: RangeArgs(1, 2) accepts one or two arguments and refuses none or three.
ArgsValidator RangeArgs(size_t min, size_t max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() >= min && args.size() <= max) return {};
    return CountError(
        fmt::format("accepts between {} and {} arg(s), received {}", min, max, args.size()));
  };
}

// Runs the validators in order and returns the first failure; later ones are not run. An empty
// list accepts everything.
ArgsValidator MatchAll(std::vector<ArgsValidator> validators) {
  return [validators = std::move(validators)](Command& cmd,
                                              const std::vector<std::string>& args) -> Status {
    for (const auto& v : validators) {
      if (Status s = v(cmd, args); !s) return s;
    }
    return {};
  };
}

// Visits a command before its children. The children are fetched after the visit, so those it adds
// are included, and fetching them runs deferred builders, which makes this walk build the whole
// tree.
void Walk(Command& cmd, const std::function<void(Command&)>& visit) {
  visit(cmd);
  // Copy: a visitor may add or remove children of the command it visits.
  for (Command* child : cmd.Children()) Walk(*child, visit);
}

// Visits the commands built so far and leaves the rest until they are built. It must be given the
// top of the tree, because buildChildren reads the visitors from Root() only.
void VisitEach(Command& root, std::function<void(Command&)> visit) {
  // Kept first, so that children a visit below builds meet it too.
  root.visitors_.push_back(visit);
  root.visitBuilt(visit);
}

}  // namespace quinda::cli
