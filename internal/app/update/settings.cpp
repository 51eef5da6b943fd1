// `update settings`: whether automatic release checks run, and whether this
// user's agent connections may request official updates.
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/app/update/group.hpp"
#include "internal/clierr/error.hpp"
#include "internal/clierr/local_save.hpp"
#include "internal/output/unwritten.hpp"

namespace quinda::app {
namespace {

constexpr std::string_view kWhat = "the update settings";

// A save that failed: the wait for another process's change of the settings
// that an interrupt or the deadline ended (nothing was written), a local
// save's own record, or the settings folder that cannot be used.
Error unsaved(const Context& ctx, const Error& cause, std::string_view unusable) {
  // Tested before the cause is examined: once the context has ended, the failure is reported as an
  // ended wait, whatever error the save returned.
  if (ctx.Err()) return configWaitEnded("the update settings were not changed", cause);
  // An empty record means the cause was not a local save failure; control then falls through to
  // the caller's own text about the configuration folder.
  if (clierr::Record local = clierr::LocalSaveFailed(cause, kWhat)) return clierr::ToError(local);
  return clierr::ToError(clierr::New("update_settings_unavailable", std::string(unusable), 7));
}

// The settings are saved by now: a result that cannot be written says so.
Status savedResult(Status written) {
  // A bare write error would read as if the change had failed, so the failure is wrapped to say
  // that the settings are already in place.
  if (written) return written;
  return Fail(output::SavedButNotShown(written.error(), "The update settings were saved."));
}

}  // namespace

// Checks the flags, saves through the service and then reports the saved record as JSON and text.
// Each value is checked before the service is obtained, so a mistyped word changes nothing.
Status runUpdateSettings(App& app, const Context& ctx, const updateSettingsFlags& flags,
                         const updateDependencies& deps) {
  // Equal presence means both flags or neither: false == false and true == true are refused, and
  // just one flag passes. The dereference of flags.checks further down relies on this.
  if (flags.checks.has_value() == flags.agent_updates.has_value()) {
    return clierr::Fail(
        clierr::Field("settings", "choose --checks auto|manual or --agent-updates on|off"));
  }
  if (flags.agent_updates) {
    // The match is exact, so "On" and an explicitly empty value are refused too.
    if (*flags.agent_updates != "on" && *flags.agent_updates != "off") {
      return clierr::Fail(clierr::Field("agent-updates", "choose on or off"));
    }
    if (!deps.service) return Fail(missingDependency("the release check"));
    // Any word but "on" would become false here, which is why the check above has to come first.
    auto saved = deps.service()->SetAgentUpdates(ctx, *flags.agent_updates == "on");
    if (!saved) {
      return Fail(unsaved(
          ctx, saved.error(),
          "Update settings could not be saved. Check your configuration folder permissions."));
    }
    // The wording follows the record the service returned, not the flag, so text and JSON describe
    // the same state.
    std::string text =
        saved->AgentUpdates
            ? "Your Quinda agent connections may now request official updates. macOS still asks "
              "you to approve installation. Bitbucket permissions are unchanged."
            : "Your Quinda agent connections cannot request installations. You can still run "
              "quinda update in a local terminal.";
    return savedResult(accountResult(app, "update.settings", updatecheck::SettingsJSON(*saved),
                                     text, model::Context{}, {}));
  }
  // The value is present here: one flag was given, and the agent-updates branch has already
  // returned.
  if (*flags.checks != "auto" && *flags.checks != "manual") {
    return clierr::Fail(clierr::Field("checks", "choose auto or manual"));
  }
  if (!deps.service) return Fail(missingDependency("the release check"));
  auto saved = deps.service()->SetChecks(ctx, *flags.checks);
  if (!saved) {
    return Fail(unsaved(
        ctx, saved.error(),
        "Update-check settings could not be saved. Check your configuration folder permissions."));
  }
  // The value has passed the check above, so whatever is not "auto" is "manual".
  std::string text = *flags.checks == "auto"
                         ? "Automatic release checks are on. Quinda checks at most daily during "
                           "normal use and never installs automatically."
                         : "Automatic release checks are off. Run quinda update --check whenever "
                           "you want.";
  return savedResult(accountResult(app, "update.settings", updatecheck::SettingsJSON(*saved), text,
                                   model::Context{}, {}));
}

// The command keeps a reference to app, which must outlive it; deps is taken by value and moved
// into the run function.
std::unique_ptr<cli::Command> updateSettingsCommand(App& app, updateDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("settings");
  cmd->SetShort("Choose release checks and whether your agents may request updates.")
      .SetExample(
          "  quinda update settings --checks manual\n"
          "  quinda update settings --agent-updates on\n"
          "  quinda update settings --agent-updates off")
      .SetArgs(cli::NoArgs());
  // Static storage keeps the words valid after this function returns, however long the completion
  // refers to them.
  static constexpr std::string_view kChecks[] = {"auto", "manual"};
  static constexpr std::string_view kSwitch[] = {"on", "off"};
  // The values as given; a flag left out leaves its member of the record empty.
  struct givenValues {
    std::string checks, agent_updates;
  };
  // Parsing writes through the flags' pointers after this function has returned, and the run
  // function reads the values later still. Its shared copy keeps the record alive for both; a
  // local record would leave the pointers dangling.
  auto given = std::make_shared<givenValues>();
  cli::Flag* checks =
      &cmd->Flags()
           .String("checks", '\0', "", "auto or manual; automatic checks never install software",
                   &given->checks)
           .SetCompletion(wordCompletion(kChecks));
  cli::Flag* agent_updates =
      &cmd->Flags()
           .String("agent-updates", '\0', "",
                   "on or off; let this user's Quinda agent connections request official "
                   "updates with macOS approval",
                   &given->agent_updates)
           .SetCompletion(wordCompletion(kSwitch));
  cmd->SetRun([&app, deps = std::move(deps), given, checks, agent_updates](
                  cli::Command& c, const std::vector<std::string>&) -> Status {
    updateSettingsFlags f;
    // Changed() separates a flag left out from one given as empty. With --checks "" the optional
    // holds an empty string and is refused as a bad value, while an omitted flag stays nullopt and
    // counts as not chosen.
    if (checks->Changed()) f.checks = given->checks;
    if (agent_updates->Changed()) f.agent_updates = given->agent_updates;
    return runUpdateSettings(app, c.Ctx(), f, deps);
  });
  return cmd;
}

}  // namespace quinda::app
