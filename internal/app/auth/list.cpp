// `auth list`: every saved login without checking any credential.
#include <fmt/format.h>

#include "internal/app/auth/account_labels.hpp"
#include "internal/app/auth/commands.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/decode.hpp"

namespace quinda::app {
// Wraps the loader's error so that its own text does not become the message: in the list tests a
// loader failing with "disk on fire" surfaces as config_invalid, "could not load configuration",
// exit 2.
Error configInvalid(const Error& cause) {
  return config::LoadFailed(cause);
}

namespace {

// Both members are checked before either is called, so an incomplete store fails by naming what it
// lacks and nothing has been read.
Status runAuthList(const output::Writer& writer, const savedLoginStore& store) {
  if (!store.load) return Fail(missingDependency("the configuration loader"));
  if (!store.labels) return Fail(missingDependency("the account label reader"));
  auto rc = store.load();
  if (!rc) return Fail(configInvalid(rc.error()));
  auto labels = store.labels();
  // Labels only decorate the list. If they cannot be read, an empty set stands in and the logins
  // are still shown, with the account UUID instead of a name.
  std::vector<savedLogin> logins =
      savedLoginsWithLabels(*rc, labels ? *labels : config::AccountLabels{});
  // The list names a login kept only in a version 1 document by its own state.
  for (savedLogin& l : logins) {
    if (l.state.empty()) l.state = "legacy_config";
  }
  // Human output ends here; the other formats get one record per login, and no logins gives an
  // empty array rather than null.
  if (writer.HumanResults()) return writeAll(*writer.Out, authListText(logins));
  json::Value::Array records;
  for (const savedLogin& l : logins) records.push_back(l.ToJSON());
  return writer.Result("auth.list", model::Context{}, json::Value::MakeArray(std::move(records)));
}

}  // namespace

// Stored values pass through setupLabel before they are joined into the text, because a login name
// may hold newlines or escape bytes that would break the layout or drive the terminal.
std::string authListText(const std::vector<savedLogin>& logins) {
  std::string out = "Saved logins\n\n";
  if (logins.empty()) out += "No saved logins. Run quinda login.\n";
  for (const savedLogin& l : logins) {
    out += setupLabel(l.name) + (l.active ? " (default)" : "") + "\n";
    out += "  Permissions: " + setupLabel(permissionLabel(l.policy)) + "\n";
    out += "  Method: " + setupLabel(l.auth_type) + "\n";
    out += "  Recorded account: " + setupLabel(accountLabelText(l.account_label)) + "\n";
    if (l.account_label && l.account_label->verified_at) {
      out += "  Account observed: " + *l.account_label->verified_at + "\n";
    }
    // The rows point into the current login, so they must not outlive this loop pass. Empty fields
    // print no row, which keeps a version 1 login short.
    const std::pair<const char*, const std::string*> rows[] = {
        {"Repository", &l.repository},       {"Repository ID", &l.repository_uuid},
        {"Recorded username", &l.username},  {"Recorded account ID", &l.account_uuid},
        {"Resource kind", &l.resource_kind}, {"Resource ID", &l.resource_uuid},
        {"Workspace ID", &l.workspace_uuid}, {"Project ID", &l.project_uuid},
    };
    for (const auto& [label, value] : rows) {
      if (!value->empty()) out += fmt::format("  {}: {}\n", label, setupLabel(*value));
    }
    // Only an unusual state is worth a row. runAuthList has already replaced an empty state, so a
    // version 1 login shows "legacy_config" here.
    if (l.state != "active") out += "  Saved state: " + setupLabel(l.state) + "\n";
    out += "\n";
  }
  out +=
      "Credentials have not been checked. Use quinda auth doctor --profile NAME to check a "
      "login.\n"
      "Use quinda auth switch to choose a default; --profile and QUINDA_PROFILE override it.\n"
      "Use --output json for all fields.\n";
  return out;
}

// The store moves into the run closure and lives as long as the command, while app is held by
// reference and must outlive it.
std::unique_ptr<cli::Command> authListCommand(App& app, savedLoginStore store) {
  auto cmd = std::make_unique<cli::Command>("list");
  cmd->SetShort("List saved logins without checking credentials.")
      .SetLong(
          "List saved logins without checking credentials.\n\nThe default marker is the saved "
          "default; --profile and QUINDA_PROFILE can override it for individual commands. This "
          "command always lists all saved logins.")
      .SetExample("  quinda auth list\n  quinda auth list --output json")
      .SetArgs(cli::NoArgs());
  cmd->SetRun([&app, store = std::move(store)](cli::Command&, const std::vector<std::string>&) {
    return runAuthList(app.writer(), store);
  });
  return cmd;
}

}  // namespace quinda::app
