// The account label record that every login-related result carries: which
// Bitbucket account a saved login belongs to, as recorded in
// account-labels.json or verified by this command, and the texts and the
// result style of the account commands. Resource access tokens belong to no
// person account and never get a record.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/auth/permissions.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/json/value.hpp"
#include "internal/model/records.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

inline constexpr const char* kLabelRecorded = "recorded";
inline constexpr const char* kLabelVerifiedNow = "verified_now";
inline constexpr const char* kLabelUnavailable = "unavailable";

// The record (accountLabel, with recordedAccountLabel and permissionLabel,
// lives with the saved-login helpers) as JSON; null for no record.
json::Value accountLabelJSON(const std::optional<accountLabel>& label);
// Reads the record back from a result's data; anything that is not an object
// counts as no record, and members of the wrong type count as null.
std::optional<accountLabel> accountLabelFromJSON(const json::Value* v);

// Null for an access token; else the UUID and the recorded label (in its
// clean form) with the given source when the label qualifies.
std::optional<accountLabel> projectedAccountLabel(std::string_view auth_type,
                                                  std::string_view account_uuid,
                                                  const config::AccountLabelRecord& recorded,
                                                  std::string_view source);
// The label of an identity verified at now; the time in UTC, whole seconds, "Z".
std::optional<accountLabel> freshAccountLabel(std::string_view auth_type,
                                              std::chrono::system_clock::time_point now,
                                              const verifiedIdentity& identity);

// Stores a freshly verified label with save; gives one warning naming the
// login when it cannot, else none. Never an error of the command: the run
// steps check that they have a saver before they start.
using accountLabelSaver = std::function<Status(const Context& ctx, std::string_view account_uuid,
                                               const std::optional<std::string>& label,
                                               std::chrono::system_clock::time_point observed_at)>;
std::vector<std::string> rememberAccountLabel(const Context& ctx,
                                              const std::optional<accountLabel>& label,
                                              std::string_view login,
                                              const accountLabelSaver& save);
// The production saver: account-labels.json.
accountLabelSaver accountLabelFile();

// One line of text for people.
std::string accountLabelText(const std::optional<accountLabel>& label);
// The message a successful sign-in shows.
std::string loginAccountMessage(std::string_view login, std::string_view policy,
                                const std::optional<accountLabel>& label);

}  // namespace quinda::app
