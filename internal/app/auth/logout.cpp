// `auth logout`: signs the selected saved login out through the sign-out
// engine, which deletes its keychain items under the login's own lock and, on
// request, removes the saved login itself.
#include <fmt/format.h>

#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/signout.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/clierr/error.hpp"
#include "internal/output/unwritten.hpp"

namespace quinda::app {

Status runAuthLogout(const Context& ctx, const output::Writer& writer,
                     const std::string& profile_flag, bool remove_profile,
                     const authLogoutDeps& deps) {
  if (!deps.load) return Fail(missingDependency("the configuration loader"));
  if (!deps.auth) return Fail(missingDependency("the sign-out wiring"));
  auto rc = deps.load();
  if (!rc) return Fail(configInvalid(rc.error()));
  // Like `auth status`, this acts on --profile or the saved default only:
  // signing out a login that an environment variable or a remembered
  // repository happened to pick would surprise the person.
  const std::string name = !profile_flag.empty() ? profile_flag : rc->ActiveProfile;
  if (name.empty()) {
    return clierr::Fail(clierr::New("profile_required", "no active profile", 3));
  }
  // The engine refuses when the login appears or disappears after this read,
  // so whether it was saved here is whether it was saved when signed out.
  const bool saved = rc->Profiles.count(name) != 0;
  sessionAuthDependencies wired = deps.auth();
  wired.load = deps.load;
  bool items_removed = false;
  if (Status s = logoutSavedProfile(ctx, *rc, remove_profile, name, wired, &items_removed); !s) {
    return s;
  }

  // The engine fails unless every keychain item of the name is gone and, on
  // request, the saved login with them. A name that is no saved login had no
  // profile to remove, and a credential only where the keyring still held
  // one under its name (the configuration folder removed or restored from a
  // backup, or another one that saved it): the sign-out still succeeds, since
  // nothing of it is left, and reports what it removed.
  json::Value data = json::Value::MakeObject();
  data.Set("credential_removed", json::Value::Bool(saved || items_removed));
  data.Set("profile_removed", json::Value::Bool(saved && remove_profile));
  model::Context context;
  context.profile = name;
  context.sources = {{"profile", "selected"}};
  Status written = writer.Result("auth.logout", context, std::move(data));
  if (written || !saved) return written;
  return Fail(output::SavedButNotShown(
      written.error(),
      remove_profile
          ? fmt::format("The login {} and its credential were removed.", setupLabel(name))
          : fmt::format("The credential of login {} was removed.", setupLabel(name))));
}

std::unique_ptr<cli::Command> authLogoutCommand(App& app, authLogoutDeps deps) {
  auto cmd = std::make_unique<cli::Command>("logout");
  auto options = std::make_shared<authLogoutOptions>();
  cmd->SetShort("Sign out of the selected login.")
      .SetExample("  quinda auth logout --profile work")
      .SetArgs(cli::NoArgs());
  cmd->Flags().Bool("remove-profile", '\0', false, "also remove non-secret profile configuration",
                    &options->removeProfile);
  cmd->SetRun([&app, options, deps = std::move(deps)](cli::Command& c,
                                                      const std::vector<std::string>&) -> Status {
    return runAuthLogout(c.Ctx(), app.writer(), app.Profile, options->removeProfile, deps);
  });
  return cmd;
}

}  // namespace quinda::app
