/*
 * Finds, selects and decodes saved agent connections, and implements `mcp show` on top of that. A
 * connection is picked by name, by --config-file or from a list at the terminal; each way ends in
 * one absolute path that is read and decoded. The terminal list and shell completion share one
 * directory scan, so they offer the same names. Configuration, file reads and prompts go through
 * the dependency struct, while the scan opens the folder directly. Showing a connection still
 * works when the configuration or the account labels cannot be loaded.
 */
#include "internal/app/mcp/connections/show.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/app/mcp/connections/view.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/path.hpp"
#include "internal/sys/dir_listing.hpp"
#include "internal/sys/error.hpp"

namespace quinda::app {
namespace {

// Exactly 100 names are accepted; the 101st makes the whole listing fail.
constexpr size_t kMaxNamedConnections = 100;

// Used both for a folder that does not exist and for one without a usable file, so the user sees
// the same advice either way.
Error noNamedConnections() {
  return clierr::ToError(
      clierr::New("connection_not_found",
                  "No named connections. Run quinda mcp setup or supply --config-file PATH.", 2));
}

// The names of the regular files "<name>.json" directly in folder; links are
// never followed.
Result<std::vector<std::string>> listNamedConnections(const std::string& folder) {
  auto listing = sys::DirListing::Open(folder);
  if (!listing) {
    if (sys::IsNotExist(listing.error())) return Fail(noNamedConnections());
    return Fail(listing.error());
  }
  std::vector<std::string> names;
  Error failure;
  // Ends at an empty entry, which marks the end of the folder, or at the first failure. A failure
  // discards the names gathered so far.
  for (;;) {
    auto entry = listing->Next();
    if (!entry) {
      failure = entry.error();
      break;
    }
    if (!*entry) break;
    const std::string& file = (*entry)->name;
    sys::EntryType type = (*entry)->type;
    // Some file systems do not report entry types, so the type is looked up here. The lookup is
    // relative to the open folder and does not follow links, so a link is not taken for a regular
    // file. An entry that cannot be examined, for instance because it has just been removed, is
    // skipped.
    if (type == sys::EntryType::kUnknown) {
      struct stat st {};
      if (::fstatat(listing->Fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? sys::EntryType::kRegular : sys::EntryType::kUnknown;
    }
    // The length test drops a file called just ".json", which would leave an empty name; "a.json"
    // has 6 characters and gives "a".
    if (type != sys::EntryType::kRegular || file.size() <= 5 || !file.ends_with(".json")) continue;
    std::string name = file.substr(0, file.size() - 5);
    // A file whose name could not be selected anyway is passed over silently and does not count
    // towards the limit.
    if (!validConnectionName(name)) continue;
    names.push_back(std::move(name));
    if (names.size() > kMaxNamedConnections) {
      failure = clierr::ToError(clierr::Field(
          "connection", "more than 100 named files; select a connection by name or --config-file"));
      break;
    }
  }
  if (failure) return Fail(failure);
  if (names.empty()) return Fail(noNamedConnections());
  // Directory order is unspecified, so sorting keeps the list and the completions stable between
  // runs.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, hyphens and underscores, beginning with a letter or
// digit. Dots and slashes are excluded, so a name joined to the folder path cannot lead out of
// that folder.
bool validConnectionName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // "a-b" passes, while "-b" fails at i == 0; a leading hyphen would also look like a flag on
    // the command line.
    if (!alnum && (i == 0 || (c != '-' && c != '_'))) return false;
  }
  return true;
}

// Several of these functions hold a reference to app, so app must outlive the returned struct and
// its copies.
connectionCommandDependencies productionConnectionCommandDependencies(App& app) {
  connectionCommandDependencies d;
  d.load = [&app] { return app.loadRuntime(); };
  d.read = [](const std::string& path) { return config::ReadConnectionFile(path); };
  d.replace = [](const Context& ctx, const std::string& path, std::string_view digest,
                 std::string_view body, const config::ConnectionCheck& check) {
    return config::ReplaceConnectionFile(ctx, path, digest, body, check);
  };
  d.session = makeSessionOpener(app);
  d.choose = [&app](const std::string& title, const std::vector<promptChoice>& choices,
                    const std::string& def) { return app.choose(title, choices, def); };
  d.confirm = [&app](const std::string& action, bool yes) { return app.confirm(action, yes); };
  d.labels = [] { return config::LoadAccountLabels(); };
  d.configFolder = []() -> Result<std::string> {
    auto path = config::Path();
    if (!path) return Fail(path.error());
    return std::filesystem::path(*path).parent_path().string();
  };
  return d;
}

Result<std::string> namedConnectionFolder(const connectionCommandDependencies& deps) {
  auto folder = deps.configFolder();
  if (!folder) return Fail(folder.error());
  return (std::filesystem::path(*folder) / "mcp").string();
}

// One bad file does not spoil the list: a connection that cannot be read or decoded is still
// offered, with a description that says so. Only a failed scan or an unknown folder is returned as
// an error.
Result<std::vector<promptChoice>> namedConnectionChoices(
    const connectionCommandDependencies& deps) {
  auto folder = namedConnectionFolder(deps);
  if (!folder) return Fail(folder.error());
  auto names = listNamedConnections(*folder);
  if (!names) return Fail(names.error());
  std::vector<promptChoice> out;
  for (const std::string& name : *names) {
    const std::string path = *folder + "/" + name + ".json";
    std::string description = "Unavailable; inspect or repair this file before editing";
    if (auto body = deps.read(path)) {
      if (auto c = decodeSavedConnection(path, name, std::move(*body))) {
        description =
            "Login: " + connectionProfile(*c) + "; " + connectionActionsText(connectionActions(*c));
      }
    }
    // The first field is the plain name, because the chosen value comes back as a connection name;
    // only the texts for display go through setupLabel.
    out.push_back({name, setupLabel(name), setupLabel(description)});
  }
  return out;
}

// Completion has nowhere to report an error, so every failure gives an empty list of candidates.
cli::CompletionFunc connectionNameCompletion(connectionCommandDependencies deps) {
  return [deps = std::move(deps)](cli::Command&, const std::vector<std::string>& args,
                                  const std::string& prefix) {
    cli::Completions out;
    // Set before the first return, so the shell does not fall back to file names even when there
    // is nothing to offer.
    out.directive = cli::kDirectiveNoFileComp;
    if (!args.empty()) return out;
    auto folder = namedConnectionFolder(deps);
    if (!folder) return out;
    auto names = listNamedConnections(*folder);
    if (!names) return out;
    for (std::string& name : *names) {
      if (name.starts_with(prefix)) out.candidates.push_back({std::move(name), ""});
    }
    return out;
  };
}

// Name and --config-file exclude each other. With neither, the user is asked if interactive is
// set, and otherwise gets an error that shows how to name a connection.
Result<savedConnection> connectionSelection(const std::vector<std::string>& args,
                                            const std::string& configFile, bool interactive,
                                            const connectionCommandDependencies& deps) {
  std::optional<std::string> name;
  if (!args.empty()) {
    if (!configFile.empty()) {
      return clierr::Fail(
          clierr::Field("config-file", "use a connection name or --config-file, not both"));
    }
    name = args.front();
  }
  if (!name && configFile.empty()) {
    if (!interactive) {
      return clierr::Fail(clierr::Field(
          "connection",
          "supply a name or --config-file; for example: quinda mcp show quinda-work"));
    }
    auto choices = namedConnectionChoices(deps);
    if (!choices) return Fail(choices.error());
    auto chosen = deps.choose("Choose a saved agent connection", *choices, "");
    if (!chosen) return Fail(chosen.error());
    name = *chosen;
  }
  std::string path = configFile;
  if (name) {
    // Must come before the path is built, since the name may be raw command line input.
    if (!validConnectionName(*name)) {
      return clierr::Fail(
          clierr::Field("name",
                        "use an existing connection name containing letters, digits, hyphens or "
                        "underscores"));
    }
    auto folder = namedConnectionFolder(deps);
    if (!folder) return Fail(folder.error());
    path = *folder + "/" + *name + ".json";
  }
  std::error_code ec;
  // Works on the text of the path only: the file need not exist yet, and links are not resolved.
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return Fail("absolute path of " + path + ": " + ec.message());
  path = absolute.lexically_normal().string();
  auto body = deps.read(path);
  if (!body) return Fail(body.error());
  // With --config-file the name is still empty here, so the decoder is told that the connection
  // has none.
  return decodeSavedConnection(path, name, std::move(*body));
}

// Refuses the global flags instead of ignoring them, so nobody believes that they changed what a
// saved connection uses.
Status connectionOverrideCheck(const App& app) {
  if (app.Profile.empty() && app.Repo.empty()) return {};
  return clierr::Fail(clierr::New(
      "connection_override_rejected",
      "A saved connection keeps its own login and repository. Omit --profile and --repo; use mcp "
      "setup with a new name to change them.",
      2));
}

namespace {

// Both checks run before the selection, so a command that will be refused does not first ask the
// user to choose.
Status runMCPShow(App& app, const std::vector<std::string>& args, const std::string& configFile,
                  const connectionCommandDependencies& deps) {
  if (Status s = setupOutputCheck(app); !s) return s;
  if (Status s = connectionOverrideCheck(app); !s) return s;
  auto c = connectionSelection(args, configFile, guidedSetup(app), deps);
  if (!c) return Fail(c.error());
  // A failed load is not returned. Its error is handed to viewConnection with an empty
  // configuration, so the saved file can still be inspected.
  auto rc = deps.load();
  config::AccountLabels labels;
  // Labels are optional, and a failure to load them leaves the empty set.
  if (auto loaded = deps.labels()) labels = std::move(*loaded);
  auto shown =
      viewConnection(*c, rc ? *rc : config::RuntimeConfig{}, rc ? Error() : rc.error(), labels);
  model::Context context;
  // The result names the login stored in the connection, which cannot differ from --profile
  // because that flag was refused above.
  context.profile = connectionProfile(*c);
  context.sources = {{"profile", kSourceMCPConnection}};
  return accountResult(app, "mcp.show", shown.view.ToJSON(), connectionViewText(shown.view),
                       context, shown.notes);
}

}  // namespace

std::unique_ptr<cli::Command> mcpShowCommand(App& app, connectionCommandDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("show");
  cmd->SetPattern("[name]");
  cmd->SetShort("Inspect a saved agent connection without checking credentials.")
      .SetExample(
          "  quinda mcp show quinda-work\n"
          "  quinda mcp show --config-file /path/connection.json --output json");
  // Takes a copy of deps, so this has to come before the move into the run function below.
  cmd->SetArgs(cli::MaximumNArgs(1)).SetCompletion(connectionNameCompletion(deps));
  // The flag parser writes through the raw pointer, and the run function's shared copy keeps the
  // string alive after this function returns.
  auto configFile = std::make_shared<std::string>();
  cmd->Flags().String("config-file", '\0', "", "existing connection file (instead of a saved name)",
                      configFile.get());
  cmd->SetRun([&app, configFile, deps = std::move(deps)](cli::Command&,
                                                         const std::vector<std::string>& args) {
    return runMCPShow(app, args, *configFile, deps);
  });
  return cmd;
}

}  // namespace quinda::app
