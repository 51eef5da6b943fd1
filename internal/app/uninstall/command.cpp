// `uninstall`: its flags, the checks before anything is inspected, the dry
// run and its text.
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/dispatch.hpp"
#include "internal/app/uninstall/group.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/path.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/quote.hpp"
#include "internal/uninstall/keychain.hpp"
#include "internal/uninstall/service.hpp"

namespace quinda::app {
namespace {

using uninstall::Inventory;

// Clean and absolute, at most 4,096 bytes, no control character (C0, DEL or
// C1 once decoded; bytes that do not decode are no control character).
bool cleanConnectionPath(const std::string& p) {
  // The empty test must come before p[0]. Comparing with the cleaned path refuses every spelling
  // that cleaning would change, such as /a//b.json, /a/./b.json or /a/b/. The leading slash counts
  // towards the 4,096 bytes.
  return !p.empty() && p[0] == '/' && p.size() <= 4096 && config::CleanPath(p) == p &&
         !uninstall::hasControlCharacter(p);
}

// Which wording describePathState picks. A folder's reason is never looked at; the two file kinds
// differ only in the text for a malformed file.
enum class pathKind { folder, configuration, connection };

// Turns a state and its reason into one sentence of advice. The state decides first; the reason
// matters only for a truncated file or for a state with no branch of its own. A state and reason
// that match nothing end in the "could not read" text, so a new state is never shown as present or
// absent.
std::string describePathState(const std::string& state, const std::string& reason, pathKind kind) {
  const std::string couldNot =
      "Could not read this path. Check that it is available and readable by your normal user, "
      "then rerun quinda uninstall --dry-run.";
  if (state == "absent") return "Not found at this path.";
  if (state == "unsafe") {
    return "The path could not be safely inspected. Check this exact path and its parents for "
           "symbolic links, ownership or an unexpected file type; the preview did not follow "
           "unsafe paths.";
  }
  if (state == "changed") {
    return "The path changed during inspection. Wait for work affecting this path to finish, "
           "then rerun quinda uninstall --dry-run.";
  }
  if (state == "present") return "Present and inspected.";
  if (state == "malformed") {
    if (kind == pathKind::connection) {
      return "The file is not a valid supported Quinda connection. Inspect this exact file and "
             "confirm that you selected the intended Quinda connection, then rerun the preview.";
    }
    return "The file is not a valid supported Quinda configuration. Inspect this exact file "
           "locally and keep its original contents before any repair; rerun the preview after it "
           "is readable.";
  }
  if (state == "truncated") {
    // A file over its own size limit is told apart from a scan that ran out: "truncated" with
    // "file_limit" speaks of the file, and a truncated folder always speaks of the scan.
    if (kind != pathKind::folder && reason == "file_limit") {
      return "The file is larger than the preview can inspect. Inspect this exact file locally; "
             "its contents were not fully checked.";
    }
    return "The scan reached its size, depth or entry limit. Inspect this exact path locally; "
           "rerunning an unchanged oversized scan will still be incomplete.";
  }
  // Reached by states without a branch above, such as "unknown": there the reason says why the
  // file was not read.
  if (kind != pathKind::folder && reason == "canceled") {
    return "Inspection was canceled. Rerun quinda uninstall --dry-run when ready.";
  }
  if (kind != pathKind::folder && reason == "schema_uninspected") {
    return "The connection format was not checked. Inspect this exact file locally; this preview "
           "cannot verify it.";
  }
  return couldNot;
}

// Explains why credential metadata is missing, both for one keychain and for the inspection as a
// whole. A reason not listed here, the empty one included, gets the platform's general
// "unavailable" guidance.
std::string describeCredentialReason(const std::string& reason) {
  if (reason == "uninspected") {
    return "Keychain metadata was not inspected. Run quinda uninstall --dry-run locally as your "
           "normal user for the available metadata checks.";
  }
  if (reason == "keychain_changed" || reason == "keychain_list_changed") {
    return "The configured Keychains changed during inspection. Wait for those changes to finish, "
           "then rerun quinda uninstall --dry-run.";
  }
  if (reason == "keychain_list_unavailable") {
    return std::string(uninstall::PlatformKeychainGuidance().unreachable);
  }
  if (reason == "platform_uninspected") {
    return "Credential metadata checks are not available on this platform. This preview cannot "
           "establish whether credentials are present.";
  }
  return std::string(uninstall::PlatformKeychainGuidance().unavailable);
}

// One line of advice for each blocker code. Several texts point to lines "above", so they make
// sense only after the folder, configuration, connection, keychain and installation lines.
std::string blockerText(const std::string& b) {
  if (b == "cache_incomplete") {
    return "The cache folder was not fully inspected. Check the exact folder and any path "
           "warnings above.";
  }
  if (b == "profiles_unknown") {
    return "The saved-login count could not be read. Inspect the configuration file named above; "
           "do not treat the count as zero.";
  }
  if (b == "run_as_normal_user") {
    return "Run quinda uninstall --dry-run as your normal user, without sudo.";
  }
  if (b == "config_incomplete") {
    return "The configuration folder was not fully inspected. Check the exact folder and any "
           "path warnings above.";
  }
  if (b == "config_permissions") {
    return "The configuration folder is not private to your user (mode 0700), so cleanup would "
           "stop before removing anything. Check the exact folder's permissions, then rerun quinda "
           "uninstall --dry-run.";
  }
  if (b == "credentials_uninspected") {
    return "Credential metadata is incomplete. Follow the Keychain guidance above before "
           "rerunning the preview.";
  }
  if (b == "installation_unverified") {
    return "The shared installation is not verified. Follow the installation guidance above; this "
           "preview cannot authorize removal.";
  }
  if (b == "connections_incomplete") {
    return "Some selected connections could not be verified. Inspect each named file and its "
           "reason above, then rerun the preview.";
  }
  if (b == "connections_truncated") {
    return "The connection scan reached its limit. Some connections are not listed; inspect the "
           "named connection folder and preview selected custom files separately.";
  }
  // A code without a branch still gets a line, so a new blocker is not dropped from the preview,
  // only described in general terms.
  return "Some removal-scope checks could not finish. Review the observations above and rerun "
         "quinda uninstall --dry-run.";
}

// The preview's lines on each keychain and on the credential inspection.
std::string previewCredentialsText(const Inventory& inv) {
  // One line for each store, then at most one on the inspection as a whole.
  std::string t;
  for (const uninstall::CredentialStore& s : inv.credentials.stores) {
    std::string text;
    if (s.state == "present") {
      text = "Quinda credential entries are present; their contents and count were not read.";
    } else if (s.state == "absent") {
      text = "No entries for the exact Quinda service were found in this configured store.";
    } else {
      // Any state but "present" and "absent" lands here, so an unfamiliar one reads as not
      // inspected and not as empty.
      text = "Quinda credential metadata could not be inspected. " +
             describeCredentialReason(s.reason);
    }
    t += "Keychain " + json::Quote(s.path) + ": " + text + "\n";
  }
  // Tested before completeness, so keychains that were set aside get the advice that a cleanup
  // goes on without them, and not the general warning of an incomplete inspection.
  if (uninstall::keychainsSetAside(inv)) {
    t += std::string(uninstall::PlatformKeychainGuidance().setAside) +
         " A cleanup goes on without it. " +
         std::string(uninstall::PlatformKeychainGuidance().removeLater) + "\n";
  } else if (!inv.credentials.complete) {
    t += "Credential inspection is incomplete; unknown does not mean empty. " +
         describeCredentialReason(inv.credentials.reason) + "\n";
  }
  return t;
}

// Only "verified" and "unsupported" have their own text; every other state, "unknown" among them,
// is reported as not verified.
std::string previewInstallationText(const uninstall::Installation& installation) {
  if (installation.state == "verified") {
    return "The official package was verified; it has not been removed.";
  }
  if (installation.state == "unsupported") {
    return "This installation is not a verified supported package. Check how this copy was "
           "installed; no automatic removal is available.";
  }
  return "The official package could not be verified. Inspect the installation with quinda "
         "update --status; no automatic removal is available.";
}

}  // namespace

// Puts the preview together from the inventory alone, without reading anything itself. The order
// matters: observations come first and blockers after them, because the blocker texts refer back
// to the lines above. The text ends without a newline.
std::string uninstallText(const Inventory& inv) {
  std::string t = "Removal preview only. Nothing was removed.\n\n";
  // A count that could not be read is kept apart from a count of zero, which prints as "Saved
  // logins: 0".
  if (!inv.profile_count) {
    t += "Saved login count: unknown.\n";
  } else {
    t += "Saved logins: " + std::to_string(*inv.profile_count) + " (not a credential count).\n";
  }
  for (const uninstall::Root& r : inv.roots) {
    // The empty reason is passed because a folder's wording does not use one. What is known beyond
    // the state comes from r.detail, which runUninstall fills in before this is called.
    t += "Folder " + json::Quote(r.path) + ": " + describePathState(r.state, "", pathKind::folder) +
         (r.detail.empty() ? "" : " " + r.detail) + " Observed " + std::to_string(r.files) +
         " files, " + std::to_string(r.bytes) + " bytes.\n";
  }
  t += "Configuration " + json::Quote(inv.config.Path) + ": " +
       describePathState(inv.config.State, inv.config.Reason, pathKind::configuration) + "\n";
  for (const uninstall::File& f : inv.connections) {
    t += "Connection " + json::Quote(f.Path) + ": " +
         describePathState(f.State, f.Reason, pathKind::connection) + "\n";
  }
  t += previewCredentialsText(inv);
  t += "Shared Mac installation: " + previewInstallationText(inv.installation) +
       " Removing it affects other Mac users, not their private data.\n";
  // Either flag is enough: a truncated inventory gets the warning even if it is marked complete.
  if (!inv.complete || inv.truncated) {
    t += "This inventory is incomplete; the observations above do not prove that uninspected "
         "items are absent.\n";
  }
  for (const std::string& b : inv.blockers) t += blockerText(b) + "\n";
  t += "Bitbucket access/content, browser login, other users' private data, projects, external "
       "downloads, environment credentials and AI-client registrations remain outside this "
       "preview. Offline Keychains and unselected custom files were not inspected.\nRun quinda "
       "uninstall to remove the verified official Mac installation and selected local data. Use "
       "--data-only to keep the shared command.";
  return t;
}

// Runs the checks in a fixed order, flags, user, then connection files, and touches neither the
// inspector nor the cleanup until all have passed. So --yes with --dry-run is reported as a flag
// error even to root. The dry run then inspects and prints, and everything else goes to
// cleanupSelected.
Status runUninstall(App& app, const Context& ctx, const uninstallFlags& flags,
                    const uninstallDependencies& deps) {
  if (flags.yes && flags.dry_run) {
    return clierr::Fail(clierr::Field("yes", "--yes and --dry-run cannot be combined"));
  }
  // A dependency that was not supplied is answered with an error here instead of being called.
  if (!deps.uid) return Fail(missingDependency("the user id"));
  // Root is refused for the dry run as well, since the check stands before the two paths part.
  if (deps.uid() == 0) {
    return clierr::Fail(clierr::New("uninstall_run_as_user",
                                    "Run quinda uninstall as your normal user, without sudo.", 9));
  }
  // Counts how often the flag was given, not how many different files it names: the same path 65
  // times is refused.
  if (flags.connection_files.size() > 64) {
    return clierr::Fail(
        clierr::Field("connection-file", "choose at most 64 explicit connection files"));
  }
  // Only the spelling is judged here. A well-formed path to a file that does not exist passes, and
  // its state is then shown in the preview.
  for (const std::string& f : flags.connection_files) {
    if (!cleanConnectionPath(f)) {
      return clierr::Fail(clierr::Field("connection-file",
                                        "use a clean absolute path to a Quinda connection file"));
    }
  }
  if (flags.dry_run) {
    if (!deps.service) return Fail(missingDependency("the uninstall inspector"));
    auto service = deps.service();
    // The factory may be set and still return no service, so both are checked.
    if (!service) return Fail(missingDependency("the uninstall inspector"));
    Inventory inv = service->Inspect(ctx, {false, flags.connection_files});
    // An interrupt that ended a step of the inspection (a keyring call the
    // Secret Service left unanswered) ends the run: it is no store that
    // could not be inspected, so no preview is shown; nothing was removed.
    if (Error stopped = ctx.Err()) return Fail(stopped);
    // Has to run before uninstallText, which only prints a detail that is already there. Folders
    // without a finding keep the detail they came with.
    for (uninstall::Root& r : inv.roots) {
      if (r.finding) r.detail = unsafePathText(*r.finding);
    }
    std::string text = uninstallText(inv);
    // In a dry run --data-only changes this first line and nothing else: the inspection and the
    // encoded data are the same with and without it.
    if (flags.data_only) text = "Data-only preview: the shared program is not selected.\n" + text;
    return accountResult(app, "uninstall.preview", json::Encode(inv), text, model::Context{}, {});
  }
  // The shared program is selected unless --data-only is given. The user id has not been kept, so
  // the cleanup gets deps whole.
  return cleanupSelected(app, ctx, flags.connection_files, flags.yes, !flags.data_only, deps);
}

// The action holds app by reference, so app must outlive the command; deps is copied into it.
std::unique_ptr<cli::Command> uninstallCommand(App& app, uninstallDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("uninstall");
  cmd->SetShort("Remove Quinda from this Mac and clean up your selected local data.")
      .SetLong(
          "Preview the official Mac installation and this user's selected local data,\nthen "
          "confirm removal and approve the administrator request in your terminal.\nOther Mac "
          "users lose the shared command, but keep their private data.\nUse --data-only to keep "
          "the shared command and remove only your saved logins,\nQuinda Keychain entries "
          "(including Pipeline secrets), settings, connections\nand cache without administrator "
          "approval. Projects and Bitbucket access remain.\nA dry run never removes anything. Run "
          "as your normal user, without sudo.")
      .SetExample(
          "  quinda uninstall\n  quinda uninstall --dry-run\n  quinda uninstall --data-only\n  "
          "quinda uninstall --data-only --yes --output json\n  quinda uninstall --dry-run "
          "--connection-file /absolute/path/agent.json")
      .SetArgs(cli::NoArgs());
  // The parser writes through pointers into this object and the action reads it later. Shared
  // ownership in the action keeps it alive after this function returns, and each command built
  // gets its own flags.
  auto flags = std::make_shared<uninstallFlags>();
  cmd->Flags().Bool("dry-run", '\0', false, "inspect only; no files or credentials are removed",
                    &flags->dry_run);
  cmd->Flags().Bool("data-only", '\0', false,
                    "remove this user's Quinda data, preserving the shared program",
                    &flags->data_only);
  cmd->Flags().Bool("yes", '\0', false,
                    "confirm selected removal; do not skip checks or administrator approval",
                    &flags->yes);
  cmd->Flags().StringArray(
      "connection-file", '\0', {},
      "include this exact existing Quinda connection file (absolute path; repeatable)",
      &flags->connection_files);
  // Flags and context are read when the command runs, after parsing, so the run sees the values
  // given and the context of that execution.
  cmd->SetRun([&app, deps, flags](cli::Command& c, const std::vector<std::string>&) -> Status {
    return runUninstall(app, c.Ctx(), *flags, deps);
  });
  return cmd;
}

}  // namespace quinda::app
