// `auth switch`: chooses the saved default login, by name or from a menu.
#include "internal/app/auth/commands.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

Status runAuthSwitch(App& app, const Context& ctx, const savedLoginStore& store,
                     const std::vector<std::string>& args) {
  if (Status ok = setupOutputCheck(app); !ok) return ok;
  // Without a name the menu is the only way to choose, so where no guided setup is possible this
  // fails before any configuration is read.
  if (args.empty() && !guidedSetup(app)) return Fail(switchNameRequired());
  if (!store.load) return Fail(missingDependency("the configuration loader"));
  if (!store.save) return Fail(missingDependency("the saved default writer"));
  auto rc = store.load();
  if (!rc) return Fail(configInvalid(rc.error()));
  std::string name;
  std::string source;
  if (!args.empty()) {
    name = args.front();
    source = "argument";
  } else {
    // The label reader is needed for the menu alone; a name given as an argument works without it.
    if (!store.labels) return Fail(missingDependency("the account label reader"));
    auto labels = store.labels();
    // Unreadable labels become an empty map, so the menu can still open without recorded names.
    auto picked = pickSavedLogin(app, *rc, labels ? *labels : config::AccountLabels{});
    if (!picked) return Fail(picked.error());
    name = std::move(*picked);
    source = "selection";
    // The menu may have stayed open for a while: act on the configuration
    // as it is now.
    rc = store.load();
    if (!rc) return Fail(configInvalid(rc.error()));
  }
  // Both paths meet here with a name and where it came from: "argument" or "selection". After a
  // menu, rc is the reloaded configuration, not the one the menu was drawn from.
  return switchSavedLogin(app, ctx, *rc, name, source, store.save);
}

}  // namespace

// Exit code 2 marks a usage error, and the message names the two commands that get the user past
// it.
Error switchNameRequired() {
  return clierr::ToError(
      clierr::New("invalid_arguments",
                  "A saved login name is required outside an interactive "
                  "terminal. Run quinda auth list, then quinda auth switch NAME.",
                  2));
}

std::unique_ptr<cli::Command> authSwitchCommand(App& app, savedLoginStore store) {
  auto cmd = std::make_unique<cli::Command>("switch");
  cmd->SetPattern("[profile]")
      .SetShort("Choose which saved login to use by default.")
      .SetExample("  quinda auth switch\n  quinda auth switch work")
      .SetArgs(cli::MaximumNArgs(1))
      .SetCompletion(savedLoginCompletion(true));
  // The handler owns the store but only refers to app, which must outlive the command.
  cmd->SetRun(
      [&app, store = std::move(store)](cli::Command& c, const std::vector<std::string>& args) {
        return runAuthSwitch(app, c.Ctx(), store, args);
      });
  return cmd;
}

}  // namespace quinda::app
