// Saved logins as list records and chooser entries, the login chooser, and
// making a login the default one (`auth switch`).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/shell/prompts.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/runtime.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

inline constexpr const char* kAuthListRecordSchema = "quinda.auth-list-record.v2";

// The recorded display name of a login's account; every member is written,
// null when absent.
struct accountLabel {
  std::optional<std::string> label;
  std::optional<std::string> account_uuid;
  std::string source;  // "recorded" or "unavailable"
  std::optional<std::string> verified_at;

  friend bool operator==(const accountLabel&, const accountLabel&) = default;
  json::Value ToJSON() const;
};

// No label (null) for access tokens; otherwise the label recorded for the
// version 2 record's account UUID (looked up in lower case).
std::optional<accountLabel> recordedAccountLabel(std::string_view auth_type,
                                                 const config::ProfileV2* v2,
                                                 const config::AccountLabels& labels);

// The label of a permission policy's row, without " (recommended)"; any other
// value unchanged.
std::string permissionLabel(std::string_view policy);

// One saved login as `auth list` writes it.
struct savedLogin {
  std::optional<accountLabel> account_label;
  std::string name;
  bool active = false;
  std::string policy;
  std::string auth_type;
  std::string state;  // "" for a version 1 configuration
  std::string repository;
  std::string repository_uuid;
  std::string username;
  std::string account_uuid;
  std::string resource_kind;
  std::string resource_uuid;
  std::string workspace_uuid;
  std::string project_uuid;

  json::Value ToJSON() const;
};

// Every saved login, by name in byte order, with the recorded account labels
// given (the caller reads them through its dependencies).
std::vector<savedLogin> savedLoginsWithLabels(const config::RuntimeConfig& rc,
                                              const config::AccountLabels& labels);

// The chooser entry of one list record.
promptChoice loginChoice(const savedLogin& login);
// One chooser entry per saved login, in the order of savedLogins, with the
// account names recorded in labels.
std::vector<promptChoice> loginChoicesFor(const config::RuntimeConfig& rc,
                                          const config::AccountLabels& labels);

// Asks the person to choose a saved login; "profile_required" (exit 3) when
// there is none.
Result<std::string> pickSavedLogin(App& app, const config::RuntimeConfig& rc,
                                   const config::AccountLabels& labels);

// Makes name the active login in the stored configuration. It must change
// that one member only and keep whatever another process wrote meanwhile.
using activeLoginSaver = std::function<Status(const Context& ctx, const std::string& name)>;

// The production saver: the configuration document of config::Path().
Status saveActiveLogin(const Context& ctx, const std::string& name);
// Under the configuration lock: a version 2 document by compare-and-swap
// against a fresh read (tried again while other writers get in between), a
// version 1 document read and replaced while the lock is held. A login that
// is gone from the stored document is "profile_not_found".
Status saveActiveLoginAt(const Context& ctx, const std::string& path, const std::string& name);

// "config_busy" (exit 6; an interrupt or the deadline in cause gives 130 or
// 8): the wait for the configuration lock, which another quinda process
// held, ended before anything was written; unchanged completes the message
// ("the default login was not changed").
Error configWaitEnded(std::string_view unchanged, Error cause);

// Waits until no other process holds the configuration lock of
// config::Path() and gives it back at once, so that a change in several steps
// can wait for it before its first step: an interrupt then leaves nothing
// begun. The lock's own errors and "configWaitEnded" when the context ends.
Status awaitConfigurationLock(const Context& ctx, std::string_view unchanged);

// `auth switch`: checks name against rc, saves it as the active login unless
// it already is, and reports. source is "argument" or "selection".
Status switchSavedLogin(App& app, const Context& ctx, const config::RuntimeConfig& rc,
                        const std::string& name, const std::string& source,
                        const activeLoginSaver& save);

}  // namespace quinda::app
