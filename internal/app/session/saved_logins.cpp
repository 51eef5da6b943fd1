/*
 * Turns the loaded configuration into list records, the records into chooser entries, and a chosen
 * name into the stored default login. The listing side works on a configuration and account labels
 * that the caller has already loaded and reads no files. The saving side does not trust that copy:
 * it reads the stored document again and changes only the active name, trying again when another
 * writer got in first. A switch runs in a fixed order of check, save and report, so a failure
 * while reporting has to say that the save already happened.
 */
#include "internal/app/session/saved_logins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/clierr/local_save.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/path.hpp"
#include "internal/config/store.hpp"
#include "internal/output/unwritten.hpp"
#include "internal/sys/error.hpp"

namespace quinda::app {
namespace {

json::Value optionalText(const std::optional<std::string>& s) {
  return s ? json::Value::String(*s) : json::Value::Null();
}

// The opposite of optionalText: an empty value leaves the member out instead of writing null.
void setIfNotEmpty(json::Value& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj.Set(key, json::Value::String(value));
}

Error profileNotFound() {
  return clierr::ToError(
      clierr::New("profile_not_found", "Saved login does not exist. Run quinda auth list.", 3));
}

// The check and the change both happen in the callback, on the configuration updateV1At passes in,
// so name is tested against the stored logins and not against the caller's older copy. The
// callback returns false when name is already active and true after a change.
Status saveActiveV1(const Context& ctx, const std::string& path, const std::string& name) {
  return config::updateV1At(
      ctx, path,
      [&name](config::Config& cfg) -> Result<bool> {
        if (cfg.Profiles.find(name) == cfg.Profiles.end()) return Fail(profileNotFound());
        if (cfg.ActiveProfile == name) return false;
        cfg.ActiveProfile = name;
        return true;
      },
      profileNotFound());
}

}  // namespace

json::Value accountLabel::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("label", optionalText(label));
  v.Set("account_uuid", optionalText(account_uuid));
  v.Set("source", json::Value::String(source));
  v.Set("verified_at", optionalText(verified_at));
  return v;
}

std::optional<accountLabel> recordedAccountLabel(std::string_view auth_type,
                                                 const config::ProfileV2* v2,
                                                 const config::AccountLabels& labels) {
  // Comes before the look at the version 2 record, so an access token has no label object at all.
  // Other logins get an object, even if it only says "unavailable".
  if (auth_type == "access-token") return std::nullopt;
  accountLabel out;
  out.source = "unavailable";
  if (v2 == nullptr || v2->AccountUUID.empty()) return out;
  out.account_uuid = v2->AccountUUID;
  // Only the lookup uses lower case; the record keeps the UUID as the profile spells it. A label
  // stored under a key with capital letters would not be found.
  auto it = labels.find(ascii::Lower(v2->AccountUUID));
  if (it != labels.end()) {
    if (it->second.Label) out.label = config::CleanAccountLabel({*it->second.Label});
    // Set independently of the label. An entry with a time but no name keeps the source
    // "unavailable", and loginChoice words that case differently from an account with no entry.
    if (!it->second.VerifiedAt.empty()) out.verified_at = it->second.VerifiedAt;
  }
  // Judged by the cleaned label and not by the raw entry, so "recorded" is written only together
  // with a label.
  if (out.label) out.source = "recorded";
  return out;
}

std::string permissionLabel(std::string_view policy) {
  if (policy == "automation") return "Everyday development";
  if (policy == "review-write") return "Review and comment";
  if (policy == "read-only") return "Read only";
  if (policy == "admin") return "Administration";
  return std::string(policy);
}

// The members up to state are written even when empty, so a version 1 login shows "state":"".
// Those after it appear only when they hold something. The tests compare the written text, so the
// order of the calls matters.
json::Value savedLogin::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("schema_version", json::Value::String(kAuthListRecordSchema));
  v.Set("account_label", account_label ? account_label->ToJSON() : json::Value::Null());
  v.Set("name", json::Value::String(name));
  v.Set("active", json::Value::Bool(active));
  v.Set("policy", json::Value::String(policy));
  v.Set("auth_type", json::Value::String(auth_type));
  v.Set("state", json::Value::String(state));
  setIfNotEmpty(v, "repository", repository);
  setIfNotEmpty(v, "repository_uuid", repository_uuid);
  setIfNotEmpty(v, "username", username);
  setIfNotEmpty(v, "account_uuid", account_uuid);
  setIfNotEmpty(v, "resource_kind", resource_kind);
  setIfNotEmpty(v, "resource_uuid", resource_uuid);
  setIfNotEmpty(v, "workspace_uuid", workspace_uuid);
  setIfNotEmpty(v, "project_uuid", project_uuid);
  return v;
}

std::vector<savedLogin> savedLoginsWithLabels(const config::RuntimeConfig& rc,
                                              const config::AccountLabels& labels) {
  std::vector<savedLogin> out;
  out.reserve(rc.Profiles.size());
  // std::map keeps the names in byte order already.
  for (const auto& [name, v1] : rc.Profiles) {
    savedLogin r;
    r.name = name;
    r.active = name == rc.ActiveProfile;
    r.policy = v1.Policy;
    r.auth_type = v1.AuthType;
    r.repository = v1.DefaultRepo;
    r.repository_uuid = v1.RepositoryUUID;
    r.username = v1.Username;
    r.account_label = recordedAccountLabel(v1.AuthType, nullptr, labels);
    // The version 1 view has filled the common fields by now. A version 2 record adds its own and
    // replaces the label, which was first worked out without an account UUID.
    if (auto v2 = rc.V2Profile(name)) {
      // An empty stored state is listed as "active", which leaves the empty state to logins
      // without a version 2 record.
      r.state = v2->State.empty() ? "active" : v2->State;
      r.account_uuid = v2->AccountUUID;
      r.account_label = recordedAccountLabel(v1.AuthType, &*v2, labels);
      r.resource_kind = v2->ResourceKind;
      r.resource_uuid = v2->ResourceUUID;
      r.workspace_uuid = v2->WorkspaceUUID;
      r.project_uuid = v2->ProjectUUID;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Builds the description from the inside out: the permission comes first, token kind and account
// are put in front of it, repository and state are added behind. A read-only repository token of
// acme/widgets becomes "Repository token; Read only; acme/widgets".
promptChoice loginChoice(const savedLogin& login) {
  promptChoice c;
  c.Value = login.name;
  c.Label = login.name + (login.active ? " (default)" : "");
  std::string desc = permissionLabel(login.policy);
  if (!login.resource_kind.empty()) {
    std::string kind = login.resource_kind;
    // The check above makes kind[0] a real character. The cast to unsigned char is needed because
    // toupper is undefined for negative values other than EOF.
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
    desc = kind + " token; " + desc;
  }
  // Each branch below dereferences the account UUID, so a label object without one must not get in
  // here.
  if (login.account_label && login.account_label->account_uuid) {
    const accountLabel& a = *login.account_label;
    std::string account;
    if (a.label) {
      account = *a.label + " (" + *a.account_uuid + ")";
    } else if (a.verified_at) {
      account = *a.account_uuid + "; account name unavailable.";
    } else {
      account = *a.account_uuid + "; no recorded name.";
    }
    desc = account + "; " + desc;
  }
  if (!login.repository.empty()) desc += "; " + login.repository;
  if (login.state != "active") desc += "; saved state: " + login.state;
  // Folding comes last so that all stored text in the label and description passes through it.
  // Value keeps the raw name, because the saved login is looked up by it.
  c.Label = setupLabel(c.Label);
  c.Description = setupLabel(desc);
  return c;
}

std::vector<promptChoice> loginChoicesFor(const config::RuntimeConfig& rc,
                                          const config::AccountLabels& labels) {
  std::vector<promptChoice> out;
  for (const savedLogin& l : savedLoginsWithLabels(rc, labels)) out.push_back(loginChoice(l));
  return out;
}

Result<std::string> pickSavedLogin(App& app, const config::RuntimeConfig& rc,
                                   const config::AccountLabels& labels) {
  // Checked before the prompt, so an empty configuration gives this error even where no terminal
  // is available.
  if (rc.Profiles.empty()) {
    return clierr::Fail(clierr::New("profile_required", "No saved logins. Run quinda login.", 3));
  }
  return app.choosePrompt("Choose a saved login", loginChoicesFor(rc, labels), rc.ActiveProfile,
                          false);
}

Status saveActiveLoginAt(const Context& ctx, const std::string& path, const std::string& name) {
  for (;;) {
    auto bytes = config::readConfigFile(path);
    if (!bytes) {
      // No configuration file means no saved logins, so the caller gets the same error as for an
      // unknown name.
      if (sys::IsNotExist(bytes.error())) return Fail(profileNotFound());
      return Fail(bytes.error());
    }
    auto doc = config::DecodeVersioned(*bytes);
    if (!doc) return Fail(doc.error());
    if (doc->v1) return saveActiveV1(ctx, path, name);
    const config::ConfigV2& current = *doc->v2;
    // Profiles may be absent altogether, so that is tested before the lookup.
    if (!current.Profiles || current.Profiles->find(name) == current.Profiles->end()) {
      return Fail(profileNotFound());
    }
    if (current.ActiveProfile == name) return {};
    // next is a full copy with one member changed, so other fields survive the swap. current stays
    // untouched, as it is what the swap compares the stored document with.
    config::ConfigV2 next = current;
    next.ActiveProfile = name;
    Status swapped = config::compareAndSwapV2At(ctx, path, current, next);
    if (swapped) return {};
    // Another writer (a token refresh, a new login) got in between the read
    // and the lock: start again from what it left.
    if (!swapped.error().Is(config::ErrConfigV2Changed())) return swapped;
    // The loop has no limit on attempts; this check lets an interrupt or a deadline end it after a
    // lost swap.
    if (Error e = ctx.Err()) return Fail(e);
  }
}

Status saveActiveLogin(const Context& ctx, const std::string& name) {
  auto path = config::Path();
  if (!path) return Fail(path.error());
  return saveActiveLoginAt(ctx, *path, name);
}

Error configWaitEnded(std::string_view unchanged, Error cause) {
  auto rec = clierr::Wrap(
      "config_busy",
      "stopped waiting for another quinda process to release the saved logins and settings; " +
          std::string(unchanged),
      6, std::move(cause));
  // Once the other process is done, the same command runs.
  rec->Retryable = true;
  return clierr::ToError(rec);
}

Status awaitConfigurationLock(const Context& ctx, std::string_view unchanged) {
  auto path = config::Path();
  if (!path) return Fail(path.error());
  auto lock = config::lockConfigMutation(ctx, *path);
  // A lock error counts as an ended wait only if the context is over. Otherwise the next line
  // passes the lock's own error on.
  if (!lock && ctx.Err()) return Fail(configWaitEnded(unchanged, lock.error()));
  if (!lock) return Fail(lock.error());
  // The lock is not kept for the caller: another process may take it right after this, so later
  // steps still need their own locking.
  return lock->Release();
}

Status switchSavedLogin(App& app, const Context& ctx, const config::RuntimeConfig& rc,
                        const std::string& name, const std::string& source,
                        const activeLoginSaver& save) {
  auto it = rc.Profiles.find(name);
  // Tests the caller's loaded copy, so an unknown name fails before any write. saveActiveLoginAt
  // tests the stored document again.
  if (it == rc.Profiles.end()) return Fail(profileNotFound());
  if (rc.ActiveProfile != name) {
    if (Status s = save(ctx, name); !s) {
      // The save waits only for the configuration lock: an interrupt or the
      // deadline ended that wait before anything was written.
      if (ctx.Err()) return Fail(configWaitEnded("the default login was not changed", s.error()));
      // A record comes back only for errors that LocalSaveFailed recognises; the others get the
      // general "config_write_failed" below.
      if (clierr::Record local = clierr::LocalSaveFailed(s.error(), "the default login")) {
        return clierr::Fail(local);
      }
      return clierr::Fail(
          clierr::Wrap("config_write_failed", "could not save the default login", 2, s.error()));
    }
  }
  std::string text = fmt::format("Default login is now {}. Permissions: {}.\n", setupLabel(name),
                                 setupLabel(permissionLabel(it->second.Policy)));
  text +=
      "Remembered repository logins take precedence. Use context show to see the effective "
      "login.\n";
  // Only a version 2 record with a state other than "active" gets this line; an empty state counts
  // as active here, as it does in the list.
  if (auto v2 = rc.V2Profile(name); v2 && !v2->State.empty() && v2->State != "active") {
    text +=
        "This login needs attention. Run quinda auth doctor --profile " + setupLabel(name) + ".\n";
  }
  // A variable set to nothing is treated as not set.
  if (auto env = app.getenv("QUINDA_PROFILE"); env && !env->empty()) {
    text += "QUINDA_PROFILE is set to " + setupLabel(*env) + " and still overrides this default.\n";
  }
  // The default is saved by now: a result that cannot be written says so.
  const std::string saved = fmt::format("The default login was saved: it is {}.", setupLabel(name));
  if (app.writer().HumanResults()) {
    Status written = writeAll(*app.Out, text);
    if (!written) return Fail(output::SavedButNotShown(written.error(), saved));
    return {};
  }
  // Reached only when the save succeeded or was not needed, so active is simply true. The name and
  // how it was chosen travel in the context.
  json::Value data = json::Value::MakeObject();
  data.Set("active", json::Value::Bool(true));
  model::Context context;
  context.profile = name;
  context.sources["profile"] = source;
  Status written = app.writer().Result("auth.switch", context, std::move(data));
  if (!written) return Fail(output::SavedButNotShown(written.error(), saved));
  return {};
}

}  // namespace quinda::app
