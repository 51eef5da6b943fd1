// The quiet update notice: at most once in any 7 days per release version,
// and only for what the cache on disk says now.
#include "internal/updatecheck/service.hpp"

namespace quinda::updatecheck {
namespace {

constexpr int64_t kNoticeSeconds = 604800;

}  // namespace

// Pre-release or build text on either version rules a notice out. This needs its own test, since
// compareStable ignores both and would rank 1.2.3-rc.1 equal to 1.2.3.
bool CanNotify(const Status& status) {
  if (!status.Fresh || !status.LatestVersion) return false;
  if (status.State != "available" && status.State != "manual_upgrade") return false;
  auto running = parseVersion(status.RunningVersion);
  auto latest = parseVersion(*status.LatestVersion);
  if (!running || !latest) return false;
  if (!running->prerelease.empty() || !running->build.empty() || !latest->prerelease.empty() ||
      !latest->build.empty()) {
    return false;
  }
  return compareStable(*running, *latest) < 0;
}

std::pair<bool, Error> Service::Notice(const Context& ctx, const Status& status) const {
  if (Error e = ctx.Err()) return {false, e};
  auto [settings, err] = ReadSettings();
  if (err) return {false, err};
  auto off = opts_.Env("QUINDA_NO_UPDATE_CHECK");
  if (settings.Checks != "auto" || (off && *off == "1")) return {false, Error()};
  if (!CanNotify(status)) return {false, Error()};
  auto unlock = lock(false);
  if (!unlock) return {false, unlock.error()};
  ScopedUnlock held{*unlock};
  auto cache = loadCache();
  if (!cache) return {false, cache.error()};
  // The caller's status may be out of date by now, so it is compared with one projected from the
  // cache read under the lock; a difference means no notice, not an error.
  Status now_status = project(*cache);
  if (!now_status.Fresh || !now_status.LatestVersion ||
      *now_status.LatestVersion != *status.LatestVersion || now_status.State != status.State) {
    return {false, Error()};
  }
  const Instant now = config::instantOf(opts_.Now->Now());
  for (auto it = cache->Notices.begin(); it != cache->Notices.end();) {
    const Instant& at = it->second;
    // At 604799 seconds an entry stays, at 604800 it goes. An entry dated after now also stays.
    bool old = !(now < at) && wholeSecondsBetween(at, now) >= kNoticeSeconds;
    it = old ? cache->Notices.erase(it) : std::next(it);
  }
  if (cache->Notices.contains(*status.LatestVersion)) return {false, Error()};
  // DecodeCache refuses more than 32 notices, so a 33rd must not be saved.
  if (cache->Notices.size() >= kMaxNotices) return {false, ErrAccess()};
  // Recorded and saved before true is returned, so a failed save yields an error and no notice.
  cache->Notices[*status.LatestVersion] = now;
  if (Error e = ctx.Err()) return {false, e};
  if (auto saved = saveCache(*cache); !saved) return {false, saved.error()};
  return {true, Error()};
}

}  // namespace quinda::updatecheck
