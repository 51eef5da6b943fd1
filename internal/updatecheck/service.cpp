/*
 * Decides from a cached release feed what the user is told about updates, and refreshes that feed
 * when a check is due. Check takes the check lock, loads the cache, records the attempt, fetches
 * and saves, while CurrentStatus and SelectedRelease read the cache with neither lock nor network.
 * They all turn a cache into a status through project, which starts from baseStatus and leaves the
 * verdict on a fresh feed to judgeRelease. Options have to pass through New first, because the
 * clock, the file functions and the transport are called without a null test.
 */
#include "internal/updatecheck/service.hpp"

#include <charconv>

#include "internal/httpx/client.hpp"
#include "internal/sys/dirs.hpp"
#include "internal/updatecheck/private_files.hpp"

namespace quinda::updatecheck {
namespace {

constexpr int64_t kDaySeconds = 86400;

// now is not before since and less than 24 hours after it.
bool withinDay(const Instant& now, const Instant& since) {
  // A since that lies in the future fails the first test, so a clock set back does not count as
  // within the day. The limit itself is outside: 86399 seconds pass, 86400 do not.
  return !(now < since) && wholeSecondsBetween(since, now) < kDaySeconds;
}

std::string_view builtArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// The built-in transport: a client of its own for every fetch, so no
// connection outlives it, and never a proxy whatever the environment says.
class DirectTransport final : public FeedTransport {
 public:
  explicit DirectTransport(httpx::Environment env) : env_(std::move(env)) {}
  Result<httpx::Response> Do(const Context& ctx, const httpx::Request& request) override {
    httpx::ClientOptions o;
    o.env = env_;
    o.max_idle_handles = 0;
    httpx::Client client(std::move(o));
    return client.Do(ctx, request);
  }

 private:
  httpx::Environment env_;
};

std::string runningVersion(std::string_view current) {
  // One leading v is dropped before parsing, so "v1.4.0" is shown as "1.4.0", while "dev" does not
  // parse and becomes "unknown".
  if (current.starts_with('v')) current.remove_prefix(1);
  return parseVersion(current) ? std::string(current) : std::string("unknown");
}

// The first release matching both platform and architecture wins. The pointer refers into feed, so
// it is good only while that feed is alive and unchanged.
const Release* releaseFor(const Feed& feed, const Options& o) {
  for (const auto& r : feed.releases) {
    if (r.platform == o.Platform && r.arch == o.Arch) return &r;
  }
  return nullptr;
}

bool declaredTooLong(const httpx::Response& resp) {
  for (const auto& value : resp.headers.Values("Content-Length")) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Each value must be a plain decimal number to its last character: "100, 100" stops the parse
    // at the comma and is refused. A response without the header passes here, and fetch then
    // judges the body by its real size.
    if (ec != std::errc() || p != value.data() + value.size() || n > kMaxFeedBytes) return true;
  }
  return false;
}

}  // namespace

std::string_view DefaultReleaseOrigin() {
  return QUINDA_RELEASE_ORIGIN;
}

Service Service::New(Options opts) {
  if (opts.Platform.empty()) opts.Platform = "darwin";
  if (opts.Arch.empty()) opts.Arch = builtArch();
  if (!opts.Now) opts.Now = &SystemWallClock();
  if (!opts.ReadFile) opts.ReadFile = readPrivateFile;
  if (!opts.WriteFile) opts.WriteFile = writePrivateFile;
  if (!opts.Env) opts.Env = httpx::ProcessEnvironment();
  if (opts.Origin.empty()) opts.Origin = DefaultReleaseOrigin();
  // The transport copies Env, so this has to come after Env has received its default.
  if (!opts.HTTPClient) opts.HTTPClient = std::make_shared<DirectTransport>(opts.Env);
  Service s;
  s.opts_ = std::move(opts);
  return s;
}

Result<std::string> Service::directory(bool settings) const {
  const std::string& given = settings ? opts_.SettingsDir : opts_.CacheDir;
  // A folder given in the options is used as it stands; "/updates" is added only to the per-user
  // default.
  if (!given.empty()) return given;
  sys::UserDirEnv env;
  env.home = opts_.Env("HOME");
  env.xdg_config_home = opts_.Env("XDG_CONFIG_HOME");
  env.xdg_cache_home = opts_.Env("XDG_CACHE_HOME");
  auto base = settings ? sys::ConfigDir(env) : sys::CacheDir(env);
  if (!base) return Fail(base.error());
  return *base + "/updates";
}

namespace {

// What a fresh release means for this build: whether it is newer, and
// whether this build and machine may move to it.
struct releaseVerdict {
  std::string_view state, eligibility, reason, next;
};

// The first rule that applies decides, so the order of the tests is part of the result. The
// release's version and min_updater are dereferenced directly and therefore must parse.
releaseVerdict judgeRelease(const Release& r, const Options& opts) {
  std::string_view current = opts.CurrentVersion;
  if (current.starts_with('v')) current.remove_prefix(1);
  auto running = parseVersion(current);
  auto latest = parseVersion(r.version);
  auto min_updater = parseVersion(r.min_updater);
  auto manual = [](std::string_view reason) {
    return releaseVerdict{"manual_upgrade", "manual", reason, "manual_install"};
  };
  if (!running || !running->build.empty()) return manual("custom_version");
  if (!running->prerelease.empty() || !latest->prerelease.empty() || !latest->build.empty()) {
    return manual("prerelease");
  }
  const int order = compareStable(*running, *latest);
  if (order > 0) return manual("newer_than_published");
  if (opts.OSVersion.empty()) return manual("os_unknown");
  // This comes before the test for equal versions, so a machine with too old a system hears
  // os_unsupported even when it already runs the latest release.
  if (!osSupported(opts.OSVersion, r.min_os)) {
    return {"unsupported", "unsupported", "os_unsupported", "manual_install"};
  }
  if (order == 0) return {"up_to_date", "manual", "current", "none"};
  // Going from 0.3.9 to 0.4.0 or from 1.9.0 to 2.0.0 changes the line and stays manual; 1.4.0 to
  // 1.4.1 does not.
  if (running->line() != latest->line()) return manual("compatibility_line");
  if (compareStable(*running, *min_updater) < 0) return manual("updater_too_old");
  bool schema = false;
  for (const auto& c : r.config_schemas) schema = schema || c == opts.ConfigSchema;
  if (!schema) return manual("config_schema");
  if (!r.automatic_eligible) return manual("upgrade_unverified");
  if (opts.Platform != "darwin") return manual("manual_platform");
  return {"available", "compatible", "new_release", "manual_install"};
}

}  // namespace

Status Service::baseStatus(std::string_view reason) const {
  Status s;
  s.State = "unavailable";
  s.Eligibility = "manual";
  s.NextAction = "check_again";
  s.RunningVersion = runningVersion(opts_.CurrentVersion);
  s.Reason = std::string(reason);
  return s;
}

// Works in stages, each returning early: no feed, no release for this machine, a stale feed, and
// last the full verdict. It reads the clock but changes neither the cache nor any file.
Status Service::project(const Cache& cache) const {
  Status s = baseStatus("not_checked");
  if (cache.CheckedAt) s.CheckedAt = config::formatRFC3339Seconds(cache.CheckedAt->seconds);
  if (!cache.feed) {
    if (cache.LastAttempt) s.Reason = "check_failed";
    return s;
  }
  const Instant now = config::instantOf(opts_.Now->Now());
  s.Fresh = cache.CheckedAt && withinDay(now, *cache.CheckedAt) && !cache.Failed;
  if (!s.Fresh) s.Reason = "stale";
  const Release* r = releaseFor(*cache.feed, opts_);
  if (r == nullptr) {
    s.State = "unsupported";
    s.Eligibility = "unsupported";
    s.Reason = "platform_unsupported";
    s.NextAction = "manual_install";
    return s;
  }
  s.LatestVersion = r->version;
  s.ReleaseNotes = opts_.Origin + r->notes_path;
  // A stale feed still names its version and notes, but the state stays "unavailable" with
  // "check_again" from baseStatus, so old data cannot offer an upgrade.
  if (!s.Fresh) return s;

  const releaseVerdict v = judgeRelease(*r, opts_);
  s.State = std::string(v.state);
  s.Eligibility = std::string(v.eligibility);
  s.Reason = std::string(v.reason);
  s.NextAction = std::string(v.next);
  return s;
}

Result<Feed> Service::fetch(const Context& ctx) const {
  httpx::Request req;
  req.method = "GET";
  req.url = opts_.Origin + "/updates/v1.json";
  req.headers = {{"User-Agent", "Quinda-update-check/1"}};
  req.proxy = httpx::ProxyMode::kDirect;
  req.max_body_bytes = static_cast<int64_t>(kMaxFeedBytes);
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    // The cast cuts to whole milliseconds, so 0.4 ms left counts as nothing left and no connection
    // is tried.
    if (left.count() <= 0) return Fail(ErrUnavailable());
    req.connect_timeout = left;
  }
  if (ctx.Done()) return Fail(ErrUnavailable());
  auto resp = opts_.HTTPClient->Do(ctx, req);
  if (!resp) return Fail(ErrUnavailable());
  // Only a plain 200 is accepted; a 204, 302 or 304 ends as unavailable too. Size is tested three
  // ways because a body may be longer than declared or carry no declared length.
  if (resp->status != 200 || declaredTooLong(*resp) || resp->body_over_cap ||
      resp->body.size() > kMaxFeedBytes) {
    return Fail(ErrUnavailable());
  }
  auto feed = DecodeFeed(resp->body);
  if (!feed) return Fail(ErrUnavailable());
  return feed;
}

std::pair<Status, Error> Service::Check(const Context& caller, bool explicit_check) const {
  Context budget = caller.WithTimeout(explicit_check ? kExplicitBudget : kAutomaticBudget);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{budget};
  // Hides cache errors from automatic callers, who get the status alone. Errors of the budget, the
  // fetch and the last save do not pass through here and reach both kinds of caller.
  auto quiet = [&](Status s, Error e) -> std::pair<Status, Error> {
    return {std::move(s), explicit_check ? std::move(e) : Error()};
  };
  if (!explicit_check) {
    auto [settings, err] = ReadSettings();
    auto off = opts_.Env("QUINDA_NO_UPDATE_CHECK");
    // Settings that cannot be read also hold an automatic check back. The variable counts only
    // when it is exactly "1"; "true" leaves checks on.
    if (err || settings.Checks == "manual" || (off && *off == "1"))
      return {CurrentStatus(), Error()};
  }
  auto unlock = lock(false);
  if (!unlock) {
    if (!explicit_check) return {CurrentStatus(), Error()};
    return {baseStatus("cache_unavailable"), unlock.error()};
  }
  ScopedUnlock held{*unlock};

  auto cache = loadCache();
  if (!cache) return quiet(baseStatus("cache_unavailable"), cache.error());
  const Instant now = config::instantOf(opts_.Now->Now());
  // The throttle: a last attempt dated in the future holds back as well.
  if (!explicit_check && cache->LastAttempt &&
      (now < *cache->LastAttempt || withinDay(now, *cache->LastAttempt))) {
    return {project(*cache), Error()};
  }
  // Tested before the attempt is recorded, so a check that is already cancelled leaves the cache
  // file as it was and does not start the throttle.
  if (Error e = budget.Err()) return {project(*cache), e};
  // The attempt is saved as failed before the network is touched. If the process dies during the
  // fetch, the next automatic check is still throttled and the old feed is not taken for fresh.
  cache->LastAttempt = now;
  cache->Failed = true;
  if (auto saved = saveCache(*cache); !saved) return quiet(project(*cache), saved.error());

  auto feed = fetch(budget);
  if (!feed) {
    Status s = project(*cache);
    s.State = "unavailable";
    s.Reason = "check_failed";
    s.NextAction = "check_again";
    // Tells the caller's own cancellation or deadline apart from the check's budget running out,
    // which is reported as unavailable.
    if (Error e = caller.Err()) return {s, e};
    return {s, ErrUnavailable()};
  }
  cache->feed = std::move(*feed);
  // The clock is read again, since the fetch took time and the day of freshness starts when the
  // feed arrived.
  cache->CheckedAt = config::instantOf(opts_.Now->Now());
  cache->Failed = false;
  if (auto saved = saveCache(*cache); !saved) return {project(*cache), saved.error()};
  return {project(*cache), Error()};
}

Status Service::CurrentStatus() const {
  auto cache = loadCache();
  if (!cache) return baseStatus("cache_unavailable");
  return project(*cache);
}

Result<Release> Service::SelectedRelease() const {
  auto cache = loadCache();
  if (!cache) return Fail(ErrUnavailable());
  Status s = project(*cache);
  // Only the last rule of judgeRelease gives this pair of values, so a stale, manual or
  // unsupported verdict yields no release. The result is a copy and outlives the cache loaded
  // here.
  if (!s.Fresh || s.State != "available" || s.Eligibility != "compatible") {
    return Fail(ErrUnavailable());
  }
  const Release* r = releaseFor(*cache->feed, opts_);
  if (r == nullptr) return Fail(ErrUnavailable());
  return *r;
}

}  // namespace quinda::updatecheck
