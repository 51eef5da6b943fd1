// The per-user update records: the update status the release check reports
// ("quinda.update-status.v1"), the update cache ("quinda.update-cache.v1",
// state.json) and the update settings ("quinda.update-settings.v1",
// settings.json), with their strict codecs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/json/value.hpp"
#include "internal/updatecheck/feed.hpp"

namespace quinda::updatecheck {

inline constexpr std::string_view kStatusSchema = "quinda.update-status.v1";
inline constexpr std::string_view kCacheSchema = "quinda.update-cache.v1";
inline constexpr std::string_view kSettingsSchema = "quinda.update-settings.v1";
inline constexpr std::size_t kMaxCacheBytes = 65536;
inline constexpr std::size_t kMaxSettingsBytes = 1024;
inline constexpr std::size_t kMaxNotices = 32;

using config::Instant;

// The whole seconds from one instant to a later one (rounded down).
inline int64_t wholeSecondsBetween(const Instant& from, const Instant& to) {
  return to.seconds - from.seconds - (to.nanos < from.nanos ? 1 : 0);
}

struct Status {
  std::string ExpectedSHA256;    // omitted when empty
  bool RestartRequired = false;  // omitted when false
  std::string OperationState;    // omitted when empty
  std::string SchemaVersion{kStatusSchema};
  std::string State;
  std::string RunningVersion;
  std::optional<std::string> InstalledVersion;
  std::optional<std::string> LatestVersion;
  std::optional<std::string> CheckedAt;
  bool Fresh = false;
  std::string Eligibility;
  std::string Reason;
  std::optional<std::string> ReleaseNotes;
  bool ApplyCapability = false;
  std::string NextAction;

  friend bool operator==(const Status&, const Status&) = default;
};

json::Value StatusJSON(const Status& s);

struct Cache {
  std::string SchemaVersion{kCacheSchema};
  std::optional<Instant> LastAttempt;
  std::optional<Instant> CheckedAt;
  bool Failed = false;
  std::optional<Feed> feed;
  std::map<std::string, Instant> Notices;

  friend bool operator==(const Cache&, const Cache&) = default;
};

// Compact, members in record order, notices sorted by name.
std::string EncodeCache(const Cache& c);
// Every rule of a cache read from disk; ErrAccess() for any refusal.
Result<Cache> DecodeCache(std::string_view bytes);

struct Settings {
  std::string SchemaVersion{kSettingsSchema};
  std::string Checks{"auto"};
  bool AgentUpdates = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Members in record order; agent_updates only when true.
json::Value SettingsJSON(const Settings& s);
std::string EncodeSettings(const Settings& s);
Result<Settings> DecodeSettings(std::string_view bytes);

// "update settings or cache could not be accessed".
const Error& ErrAccess();
// "another release check is in progress" (both locks).
const Error& ErrBusy();
// "release information is unavailable; try again later".
const Error& ErrUnavailable();
// "checks must be auto or manual".
const Error& ErrChecksValue();

}  // namespace quinda::updatecheck
