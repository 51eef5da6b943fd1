// Account labels: the display names of Bitbucket accounts, remembered with
// the time each was observed, in "account-labels.json" beside the
// configuration document and keyed by the lower-case account UUID. Commands
// that list logins show the name beside the UUID. At most 128 accounts are
// kept; the oldest observation goes first. Failures are plain errors.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/config/store.hpp"
#include "internal/json/bind.hpp"

namespace quinda::config {

inline constexpr std::string_view kAccountLabelsSchema = "quinda.account-labels.v1";
inline constexpr std::string_view kAccountLabelsFileName = "account-labels.json";
inline constexpr std::size_t kMaxAccountLabels = 128;
inline constexpr std::size_t kMaxAccountLabelsBytes = 65536;
inline constexpr std::size_t kMaxAccountLabelBytes = 256;

struct AccountLabelRecord {
  std::optional<std::string> Label;  // nullopt: the account has no usable name
  std::string VerifiedAt;            // canonical RFC 3339 in UTC

  friend bool operator==(const AccountLabelRecord&, const AccountLabelRecord&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    return json::Fields(Field("label", &AccountLabelRecord::Label),
                        Field("verified_at", &AccountLabelRecord::VerifiedAt));
  }
};

using AccountLabels = std::map<std::string, AccountLabelRecord>;

struct accountLabelsDocument {
  std::string SchemaVersion;
  std::optional<AccountLabels> Accounts;

  static constexpr auto json_fields() {
    using json::Field;
    return json::Fields(Field("schema_version", &accountLabelsDocument::SchemaVersion),
                        Field("accounts", &accountLabelsDocument::Accounts));
  }
};

// The first candidate, in order of preference, that is valid UTF-8 and,
// after the terminal sanitiser and with its white-space runs made single
// blanks, holds 1 to 256 bytes; nothing when none does.
std::optional<std::string> CleanAccountLabel(std::span<const std::string_view> candidates);
inline std::optional<std::string> CleanAccountLabel(
    std::initializer_list<std::string_view> candidates) {
  return CleanAccountLabel(
      std::span<const std::string_view>(candidates.begin(), candidates.size()));
}

// The saved labels; a missing file is an empty table.
Result<AccountLabels> LoadAccountLabels();
Result<AccountLabels> loadAccountLabelsAt(const std::string& path);

// Remembers label (already clean, or nullopt for "no usable name") for the
// account, observed at observed_at. Waits at most 1 second for the lock.
Status SaveAccountLabel(const Context& ctx, std::string_view account_uuid,
                        const std::optional<std::string>& label,
                        std::chrono::system_clock::time_point observed_at);

Result<std::string> accountLabelsPath();
bool validAccountLabelRecord(const AccountLabelRecord& r);
Status saveAccountLabelAt(const Context& ctx, const std::string& path,
                          std::string_view account_uuid, const std::optional<std::string>& label,
                          std::chrono::system_clock::time_point observed_at,
                          const ReplaceStep& replace, const StoreEnv& env = {});

}  // namespace quinda::config
