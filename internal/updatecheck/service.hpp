// The release check: whether a newer release exists for the running program
// on this machine and whether it may be installed through the program's own
// update path, kept in the per-user update cache and projected into the
// update status record.
//
// A Service holds nothing mutable after New and may be shared by every task
// of a process; processes of one user coordinate only through the two
// advisory lock files. The check lock is tried once; a change of the
// settings, which a person asked for, waits for the settings lock as long as
// its context runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/environment.hpp"
#include "internal/httpx/request.hpp"
#include "internal/updatecheck/feed.hpp"
#include "internal/updatecheck/records.hpp"

namespace quinda::updatecheck {

// The release site origin built into the program (a build setting).
std::string_view DefaultReleaseOrigin();

// What sends the feed request. The built-in one is a fresh direct-connection
// client per fetch (no proxy, nothing kept alive).
class FeedTransport {
 public:
  virtual ~FeedTransport() = default;
  virtual Result<httpx::Response> Do(const Context& ctx, const httpx::Request& request) = 0;
};

struct Options {
  std::string CurrentVersion;
  std::string Platform;  // default "darwin"
  std::string Arch;      // default: the architecture built for
  std::string OSVersion;
  std::string ConfigSchema;
  std::string CacheDir;                       // default: <user cache folder>/quinda/updates
  std::string SettingsDir;                    // default: <user configuration folder>/quinda/updates
  std::shared_ptr<FeedTransport> HTTPClient;  // replaces the built-in transport
  const WallClock* Now = nullptr;             // default: the system clock
  std::function<Result<std::string>(const std::string&)> ReadFile;
  std::function<quinda::Status(const std::string&, const std::string&)> WriteFile;
  // Where the program's surroundings are read: the user folders, the CA
  // bundle of the built-in transport, QUINDA_NO_UPDATE_CHECK.
  httpx::Environment Env;
  // The release site; DefaultReleaseOrigin() when empty.
  std::string Origin;
  // What a change of the settings waits on while another process holds
  // their lock; default: the real clock.
  Sleeper* SettingsWait = nullptr;
};

// How long a change of the settings waits before it tries their lock again.
inline constexpr std::chrono::milliseconds kSettingsLockRetry{100};

class Service {
 public:
  static Service New(Options opts);

  // Always a status, with the error the Part's table gives (empty for none).
  std::pair<Status, Error> Check(const Context& ctx, bool explicit_check) const;
  Status CurrentStatus() const;  // `Status` of the release check
  Result<Release> SelectedRelease() const;

  // `Settings`: the defaults and no error when the file is missing, the
  // defaults and ErrAccess() when it cannot be used.
  std::pair<Settings, Error> ReadSettings() const;
  Result<Settings> SetChecks(const Context& ctx, const std::string& checks) const;
  Result<Settings> SetAgentUpdates(const Context& ctx, bool enabled) const;
  // True when the caller shall print a notice now.
  std::pair<bool, Error> Notice(const Context& ctx, const Status& status) const;

  // The pieces, for their own tests and for callers that compose them.
  Status project(const Cache& cache) const;
  Status baseStatus(std::string_view reason) const;
  Result<std::string> directory(bool settings) const;
  Result<Feed> fetch(const Context& ctx) const;
  Result<Cache> loadCache() const;
  quinda::Status saveCache(const Cache& cache) const;
  // The unlock operation releases the lock and closes its descriptor.
  Result<std::function<void()>> lock(bool settings) const;
  Result<Settings> setSettings(const Context& ctx, std::optional<std::string> checks,
                               std::optional<bool> agent_updates) const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

// Runs the unlock operation of Service::lock when the scope ends.
struct ScopedUnlock {
  std::function<void()> unlock;
  ~ScopedUnlock() {
    if (unlock) unlock();
  }
};

// Whether a status is worth a quiet notice at all.
bool CanNotify(const Status& status);

// The check budgets: explicit and automatic.
inline constexpr std::chrono::milliseconds kExplicitBudget{3000};
inline constexpr std::chrono::milliseconds kAutomaticBudget{200};

}  // namespace quinda::updatecheck
