/*
 * Tests how the update check keeps its state on disk: a cache file and a settings file, each
 * guarded by a lock file of its own. The fixture supplies a temporary folder and a fixed clock and
 * builds a new Service whenever one is asked for, so one call hands its results to the next
 * through those files. Tests that need a known release call freshCache first, then pass the Status
 * it returns to Notice or CanNotify. Others damage the files, links or modes directly and check
 * both the error and what is left on disk.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/sys/lock.hpp"
#include "internal/updatecheck/service.hpp"
#include "internal/updatecheck/testing.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/sleeper.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::updatecheck {
namespace {

using testsupport::FixedClock;
using testsupport::kNow;

// A file that cannot be opened reads as an empty string, so comparing the result with expected
// text also fails when the file is missing.
std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a short text leaves no tail of a longer one; the stream is flushed and
// closed on return, before the service reads the file.
void write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::trunc);
  out << data;
}

class UpdateStore : public ::testing::Test {
 protected:
  // Makes a separate instance over the same folders and clock at each call. env replaces the
  // process environment, and settings_wait, when given, receives the sleeps spent waiting for the
  // settings lock.
  Service service(std::map<std::string, std::string, std::less<>> env = {},
                  Sleeper* settings_wait = nullptr) {
    Options o;
    o.SettingsWait = settings_wait;
    // These values fit the arm64 entry of MacFeed, which asks for macOS 14 and quinda.config.v2,
    // so release 1.4.0 counts as an update for 1.3.0.
    o.CurrentVersion = "1.3.0";
    o.Arch = "arm64";
    o.OSVersion = "15.3";
    o.ConfigSchema = "quinda.config.v2";
    o.CacheDir = cacheDir();
    o.SettingsDir = settingsDir();
    // Passed by pointer: the clock has to outlive the service, and a later clock_.Set changes the
    // time that services see.
    o.Now = &clock_;
    o.Env = httpx::FixedEnvironment(std::move(env));
    o.Origin = "https://releases.example";
    return Service::New(o);
  }
  std::string cacheDir() const { return dir_.Path() + "/cache"; }
  std::string settingsDir() const { return dir_.Path() + "/settings"; }
  std::string cacheFile() const { return cacheDir() + "/state.json"; }

  // A fresh cache that names release 1.4.0 for this machine.
  Status freshCache(std::map<std::string, Instant> notices = {}) {
    Cache c;
    // CheckedAt goes together with the feed, since DecodeCache refuses a text that has one without
    // the other. A check 60 seconds before kNow is still fresh at kNow, but not once a test moves
    // the clock on by seven days.
    c.LastAttempt = c.CheckedAt = Instant{kNow - 60, 0};
    c.feed = *DecodeFeed(testing::MacFeed());
    c.Notices = std::move(notices);
    // Writers save only under the check lock, whose first use makes the folder.
    auto unlock = service().lock(false);
    EXPECT_TRUE(unlock);
    // Let go at once, because a later lock or Notice in the same test has to find the lock free.
    if (unlock) (*unlock)();
    EXPECT_TRUE(service().saveCache(c));
    return service().project(c);
  }

  testsupport::TempDir dir_;
  FixedClock clock_;
};

TEST_F(UpdateStore, CacheFileRules) {
  // Ends in a comma so that a case only appends its remaining members and the closing brace. The
  // cases about the schema or a missing notices member spell out the whole object instead.
  const std::string head = R"({"schema_version":"quinda.update-cache.v1",)";
  std::string notices33;
  // Builds keys 1.0.0 to 1.0.32, one entry more than the 32 that NoticeBoundsAndSwitches stores
  // successfully. The comma goes before every entry but the first.
  for (int i = 0; i < 33; ++i) {
    notices33 += (i ? "," : "") + fmt::format(R"("1.0.{}":"2026-01-01T00:00:00Z")", i);
  }
  const std::string feed = testing::MacFeed();
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"minimal", head + R"("notices":{}})", true},
      {"last attempt only",
       head + R"("last_attempt":"2026-01-01T00:00:00.5+01:00","checked_at":null,"feed":null,)"
              R"("failed":true,"notices":{}})",
       true},
      {"with feed",
       head +
           R"("last_attempt":"2026-01-01T00:00:00Z","checked_at":"2026-01-01T00:00:01Z",)"
           R"("failed":false,"feed":)" +
           feed + R"(,"notices":{"1.4.0-rc.1":"2026-01-01T00:00:00Z"}})",
       true},
      {"unknown member", head + R"("notices":{},"extra":true})", false},
      {"duplicate member", head + R"("notices":{},"notices":{}})", false},
      {"notices null", head + R"("notices":null})", false},
      {"notices missing", R"({"schema_version":"quinda.update-cache.v1"})", false},
      {"33 notices", head + R"("notices":{)" + notices33 + "}}", false},
      {"checked_at without feed", head + R"("checked_at":"2026-01-01T00:00:00Z","notices":{}})",
       false},
      {"feed without checked_at",
       head + R"("last_attempt":"2026-01-01T00:00:00Z","feed":)" + feed + R"(,"notices":{}})",
       false},
      {"zero last attempt", head + R"("last_attempt":"0001-01-01T00:00:00Z","notices":{}})", false},
      {"notice key not a version", head + R"("notices":{"v1.4.0":"2026-01-01T00:00:00Z"}})", false},
      {"invalid stored feed",
       head + R"("last_attempt":"2026-01-01T00:00:00Z","checked_at":"2026-01-01T00:00:01Z",)"
              R"("feed":{"schema_version":"quinda.updates.v1","releases":[]},"notices":{}})",
       false},
      {"wrong schema", R"({"schema_version":"quinda.update-cache.v2","notices":{}})", false},
  };
  // A refused text must give ErrAccess whatever its fault, and the case name is printed because
  // the loop shares one line for all cases.
  for (const auto& c : cases) {
    auto cache = DecodeCache(c.text);
    EXPECT_EQ(static_cast<bool>(cache), c.ok) << c.name;
    if (!cache) {
      EXPECT_TRUE(cache.error().Is(ErrAccess())) << c.name;
    }
  }
  std::string big = head + R"("notices":{}})";
  // Pads with spaces before the closing brace to exactly 65537 bytes, one over 64 KiB. The text
  // stays valid JSON and its unpadded form is the accepted "minimal" case, so only the length can
  // cause the refusal.
  big.insert(big.size() - 1, std::string(65537 - big.size(), ' '));
  EXPECT_FALSE(DecodeCache(big));

  // Written compact, in record order, notices sorted.
  Cache c;
  // Half a second in nanoseconds, written as ".5" with no trailing zeros; CheckedAt and feed stay
  // unset and are written as null.
  c.LastAttempt = Instant{kNow, 500000000};
  c.Failed = true;
  // The map orders keys as strings, not as versions, so "1.10.0" comes before "1.9.0" because '1'
  // sorts before '9'. The expected text relies on this.
  c.Notices = {{"1.10.0", Instant{kNow, 0}}, {"1.9.0", Instant{kNow, 0}}};
  EXPECT_EQ(EncodeCache(c),
            R"({"schema_version":"quinda.update-cache.v1","last_attempt":"2026-01-01T00:00:00.5Z",)"
            R"("checked_at":null,"failed":true,"feed":null,"notices":{"1.10.0":)"
            R"("2026-01-01T00:00:00Z","1.9.0":"2026-01-01T00:00:00Z"}})");
  EXPECT_EQ(*DecodeCache(EncodeCache(c)), c);
}

TEST_F(UpdateStore, MissingAndRefusedFiles) {
  // A missing file is no error: the cache and the settings both come back as their defaults.
  auto fresh = service().loadCache();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, Cache{});
  auto [settings, err] = service().ReadSettings();
  EXPECT_FALSE(err);
  EXPECT_EQ(settings, Settings{});

  ASSERT_TRUE(service().SetChecks(Context::Background(), "manual"));
  // agent_updates is left out of the file until it has been set.
  EXPECT_EQ(read(settingsDir() + "/settings.json"),
            R"({"schema_version":"quinda.update-settings.v1","checks":"manual"})");
  // Changing one setting must keep the other: "manual" comes from the file that the previous call
  // wrote.
  auto agents = service().SetAgentUpdates(Context::Background(), true);
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->Checks, "manual");
  EXPECT_TRUE(agents->AgentUpdates);
  struct stat st {};
  ASSERT_EQ(::stat((settingsDir() + "/update-settings.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each text has one fault: a null or non-boolean agent_updates, checks missing, checks in the
  // wrong case, or too many bytes.
  for (const std::string& bad : std::vector<std::string>{
           R"({"schema_version":"quinda.update-settings.v1","checks":"auto","agent_updates":null})",
           R"({"schema_version":"quinda.update-settings.v1","checks":"auto","agent_updates":1})",
           R"({"schema_version":"quinda.update-settings.v1"})",
           R"({"schema_version":"quinda.update-settings.v1","checks":"Auto"})", [] {
             // Spaces and the closing brace bring an otherwise valid text to 1025 bytes, one over
             // 1024, so only its length is wrong.
             std::string s = R"({"schema_version":"quinda.update-settings.v1","checks":"auto")";
             return s + std::string(1025 - s.size() - 1, ' ') + "}";
           }()}) {
    write(settingsDir() + "/settings.json", bad);
    auto [defaults, refused] = service().ReadSettings();
    EXPECT_TRUE(refused.Is(ErrAccess())) << bad;
    EXPECT_EQ(defaults, Settings{}) << bad;
    // A change must not overwrite a file it could not read, or it would replace the unreadable
    // settings with defaults; the bytes are compared below.
    EXPECT_TRUE(service().SetChecks(Context::Background(), "auto").error().Is(ErrAccess())) << bad;
    EXPECT_EQ(read(settingsDir() + "/settings.json"), bad);
  }
}

TEST_F(UpdateStore, ChecksValueIsRefusedBeforeAnythingIsTouched) {
  for (const char* v : {"Auto", ""}) {
    EXPECT_TRUE(service().SetChecks(Context::Background(), v).error().Is(ErrChecksValue()));
  }
  // A nonzero result means that the folder does not exist, so the value was checked before any
  // folder or lock was made.
  EXPECT_NE(::access(settingsDir().c_str(), F_OK), 0);
  Context done = Context::Background().WithCancel();
  done.Cancel();
  // The value is valid here, so the error can only come from the context that had already ended.
  EXPECT_TRUE(service().SetChecks(done, "auto").error().Is(Canceled()));
}

TEST_F(UpdateStore, LinksAndModesAreRefused) {
  ASSERT_TRUE(service().SetChecks(Context::Background(), "auto"));
  // Called for the files it leaves, state.json and check.lock; the returned status is not needed.
  freshCache();
  // A link in place of a file is neither followed nor replaced.
  ASSERT_EQ(::rename(cacheFile().c_str(), (cacheDir() + "/real.json").c_str()), 0);
  // The link leads to a perfectly valid cache in the same folder, so the refusal must come from
  // the link itself and not from the contents behind it.
  ASSERT_EQ(::symlink("real.json", cacheFile().c_str()), 0);
  EXPECT_TRUE(service().loadCache().error().Is(ErrAccess()));
  EXPECT_TRUE(service().saveCache(Cache{}).error().Is(ErrAccess()));
  // CurrentStatus has no error to return here; it reports the unusable cache through Reason.
  EXPECT_EQ(service().CurrentStatus().Reason, "cache_unavailable");
  // A lock file other users could read fails every time; its mode stays.
  ASSERT_EQ(::chmod((cacheDir() + "/check.lock").c_str(), 0644), 0);
  EXPECT_TRUE(service().lock(false).error().Is(ErrAccess()));
  struct stat st {};
  ASSERT_EQ(::stat((cacheDir() + "/check.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A link in place of the folder makes every lock there fail.
  const std::string real = dir_.Path() + "/elsewhere";
  // Given mode 0700 so that the link, not the permissions of the folder behind it, is what gets
  // refused.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::rename(settingsDir().c_str(), (dir_.Path() + "/old").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), settingsDir().c_str()), 0);
  EXPECT_TRUE(service().SetChecks(Context::Background(), "manual").error().Is(ErrAccess()));
  // No lock file may appear in the link's target, which shows that the refusal came before
  // anything was created.
  EXPECT_NE(::access((real + "/update-settings.lock").c_str(), F_OK), 0);
}

TEST_F(UpdateStore, NoticeOncePerSevenDays) {
  Status status = freshCache();
  ASSERT_TRUE(CanNotify(status));
  auto [first, err] = service().Notice(Context::Background(), status);
  EXPECT_TRUE(first) << err.Message();
  // The first call recorded 1.4.0 under the current time, and that entry silences the second one.
  EXPECT_FALSE(service().Notice(Context::Background(), status).first);
  EXPECT_EQ(service().loadCache()->Notices.at("1.4.0"), (Instant{kNow, 0}));

  // Exactly seven days later the entry is dropped and the version announced again.
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 604800)));
  // At this time the 1.4.0 entry is exactly 604800 seconds old, while the 1.3.5 entry still lies
  // 395199 seconds ahead.
  Status later = freshCache({{"1.4.0", Instant{kNow, 0}}, {"1.3.5", Instant{kNow + 999999, 0}}});
  later.Fresh = true;  // the caller's own status, as a check just gave it
  // The cache itself is stale after seven days; a notice needs a fresh one.
  EXPECT_FALSE(service().Notice(Context::Background(), later).first);
  Cache c = *service().loadCache();
  // Ten seconds before the moved clock, which makes the stored cache fresh again. Its notices are
  // untouched, so this Notice differs from the refused one only in the cache's age.
  c.CheckedAt = Instant{kNow + 604800 - 10, 0};
  ASSERT_TRUE(service().saveCache(c));
  EXPECT_TRUE(service().Notice(Context::Background(), service().project(c)).first);
  auto notices = service().loadCache()->Notices;
  EXPECT_EQ(notices.at("1.4.0"), (Instant{kNow + 604800, 0}));
  EXPECT_TRUE(notices.contains("1.3.5"));  // dated in the future: kept
}

TEST_F(UpdateStore, NoticeBoundsAndSwitches) {
  std::map<std::string, Instant> full;
  // Fills all 32 places with entries only ten seconds old, so none can be dropped for age and
  // 1.4.0 would be the 33rd.
  for (int i = 0; i < 32; ++i) full["1.0." + std::to_string(i)] = Instant{kNow - 10, 0};
  Status status = freshCache(full);
  const std::string before = read(cacheFile());
  auto [shown, err] = service().Notice(Context::Background(), status);
  EXPECT_FALSE(shown);
  EXPECT_TRUE(err.Is(ErrAccess()));
  EXPECT_EQ(read(cacheFile()), before);

  // Replaces the full cache with one without notices, so the refusals below cannot come from the
  // limit or from an earlier announcement.
  status = freshCache();
  EXPECT_FALSE(
      service({{"QUINDA_NO_UPDATE_CHECK", "1"}}).Notice(Context::Background(), status).first);
  {
    // Held only for this block; the Notice after it needs the same lock.
    auto held = sys::TryLock(cacheDir() + "/check.lock", sys::LockMode::kExclusive);
    ASSERT_TRUE(held);
    auto [busy, busy_err] = service().Notice(Context::Background(), status);
    EXPECT_FALSE(busy);
    EXPECT_TRUE(busy_err.Is(ErrBusy()));
  }
  // Only "1" of the two values tried turns notices off. That this one succeeds also shows that the
  // disabled and the busy attempt recorded nothing.
  EXPECT_TRUE(
      service({{"QUINDA_NO_UPDATE_CHECK", "true"}}).Notice(Context::Background(), status).first);

  // Statuses that are not worth a notice.
  Status pre = status;
  // Older than 1.4.0, so it is the pre-release suffix that rules the notice out.
  pre.RunningVersion = "1.2.3-beta.1";
  EXPECT_FALSE(CanNotify(pre));
  Status build = status;
  // Build metadata does not count in version order, so this equals the running 1.3.0 and is not
  // newer.
  build.LatestVersion = "1.3.0+build5";
  EXPECT_FALSE(CanNotify(build));
  Status current = status;
  current.RunningVersion = "1.4.0";
  EXPECT_FALSE(CanNotify(current));
}

// A change of the settings while another holds their lock waits for it, in
// steps, told once after a second as every wait for saved state is; once the
// holder lets go the change is saved. A context that ends first ends the wait
// with its error, and nothing is written.
TEST_F(UpdateStore, AChangeOfTheSettingsWaitsForAnotherOne) {
  ASSERT_TRUE(service().SetChecks(Context::Background(), "auto"));
  const std::string lock = settingsDir() + "/update-settings.lock";
  const std::string file = settingsDir() + "/settings.json";
  int told = 0;
  sys::SetLockWaitNotice([&](const sys::LockWait& wait) {
    EXPECT_EQ(wait.kind, sys::LockWait::Kind::kLockFile);
    ++told;
  });
  {
    auto held = sys::TryLock(lock, sys::LockMode::kExclusive);
    ASSERT_TRUE(held);
    testsupport::RecordingSleeper sleeper;
    sleeper.OnSleep([&](const Context&, int n) -> quinda::Status {
      // The lock is freed during the 25th sleep, so the next try succeeds and exactly 25 sleeps
      // are recorded. No real time passes.
      if (n == 25) (void)held->Release();
      return {};
    });
    auto saved = service({}, &sleeper).SetChecks(Context::Background(), "manual");
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->Checks, "manual");
    EXPECT_EQ(sleeper.Count(), 25);
    EXPECT_EQ(sleeper.Waits().front(), kSettingsLockRetry);
    EXPECT_EQ(told, 1);
  }
  {
    auto held = sys::TryLock(lock, sys::LockMode::kExclusive);
    ASSERT_TRUE(held);
    const std::string before = read(file);
    Context ctx = Context::Background().WithCancel();
    testsupport::RecordingSleeper sleeper;
    sleeper.OnSleep([&](const Context&, int n) -> quinda::Status {
      // The sleep itself still reports success, so the wait has to notice the ended context on its
      // own.
      if (n == 3) ctx.Cancel();
      return {};
    });
    auto saved = service({}, &sleeper).SetAgentUpdates(ctx, true);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Is(Canceled()));
    EXPECT_EQ(read(file), before);
  }
  // The callback refers to the local counter told, so it must be removed before that goes out of
  // scope.
  sys::SetLockWaitNotice({});
}

}  // namespace
}  // namespace quinda::updatecheck
