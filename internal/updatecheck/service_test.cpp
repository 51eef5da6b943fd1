/*
 * Tests the release check end to end against a fake TLS release site, with a fixed clock and a
 * temporary folder for each test. A test publishes a reply, runs Check, and then looks at the
 * returned status, the number of feed requests and the cache file. Services are made anew for
 * nearly every call, so what one check passes to the next goes through the files on disk. The
 * projection tests build a Cache by hand and call project directly, which needs no request. The
 * site is shared by the suite, so its routes are cleared before each test.
 */
#include "internal/updatecheck/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/sys/lock.hpp"
#include "internal/updatecheck/testing.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::updatecheck {
namespace {

using testbed::FakeBitbucket;
using testbed::Reply;
using testbed::Route;
using testsupport::FixedClock;
using testsupport::kNow;

// Turns seconds since the Unix epoch into the time point the fixed clock takes, so tests can write
// times as kNow plus an offset.
std::chrono::system_clock::time_point at(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// One fake release site for the whole suite: making its certificates is the
// costly part.
class ReleaseCheck : public ::testing::Test {
 protected:
  // The started site is released from its smart pointer into a raw static one, so
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { site_ = FakeBitbucket::Start().value().release(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { site_->ClearRoutes(); }

  Options options(std::map<std::string, std::string, std::less<>> env = {}) {
    return testing::MachineOptions(dir_.Path(), &clock_, site_->LoopbackOrigin(), site_->CaFile(),
                                   std::move(env));
  }
  // Each call builds a new Service over the same folder and clock, much as a new process of the
  // same user would. Only env differs between calls.
  Service service(std::map<std::string, std::string, std::less<>> env = {}) {
    return Service::New(options(std::move(env)));
  }
  void serve(Reply reply) {
    Route r;
    r.method = "GET";
    r.path = "/updates/v1.json";
    r.reply = std::move(reply);
    site_->AddRoute(std::move(r));
  }
  void serveFeed(const std::string& body = testing::MacFeed()) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    serve(reply);
  }
  // Counts every feed request the site has recorded. The site outlives a single test, so tests
  // compare with an earlier reading instead of expecting an absolute number.
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : site_->Requests()) n += r.path == "/updates/v1.json";
    return n;
  }
  std::string cacheFile() const { return dir_.Path() + "/cache/quinda/updates/state.json"; }
  // A missing file reads as an empty string, which lets a test compare contents before and after
  // without a separate test for existence.
  std::string readCache() const {
    std::ifstream in(cacheFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static FakeBitbucket* site_;
  testsupport::TempDir dir_;
  FixedClock clock_;
};

FakeBitbucket* ReleaseCheck::site_ = nullptr;

// Follows one successful check through the request, the status, the cache file and its folder,
// then reads the same result back without a fetch.
TEST_F(ReleaseCheck, ExplicitCheckFetchesOverTLSAndProjects) {
  serveFeed();
  auto before = fetches();
  auto [status, err] = service().Check(Context::Background(), true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fetches(), before + 1);
  EXPECT_EQ(json::Write(StatusJSON(status)), testing::AvailableStatusJSON(site_->LoopbackOrigin()));
  const auto req = site_->Requests().back();
  EXPECT_EQ(req.Header("User-Agent"), "Quinda-update-check/1");
  // The request must carry nothing that identifies the user: neither credentials nor a cookie.
  EXPECT_FALSE(req.Header("Authorization"));
  EXPECT_FALSE(req.Header("Cookie"));
  auto cache = DecodeCache(readCache());
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->Failed);
  EXPECT_TRUE(cache->feed);
  struct stat st {};
  // The mask keeps the permission bits alone; 0700 means that no other user can list or enter the
  // update folder.
  ASSERT_EQ(::stat((dir_.Path() + "/cache/quinda/updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Status reads the same without the network; the release it selects is the
  // one for this machine.
  EXPECT_EQ(service().CurrentStatus(), status);
  auto selected = service().SelectedRelease();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->arch, "arm64");
  // After 25 hours the cached feed is past its day. It is still on disk, but project no longer
  // calls it fresh, so no release may be selected from it.
  clock_.Set(at(kNow + 25 * 3600));
  EXPECT_TRUE(service().SelectedRelease().error().Is(ErrUnavailable()));
}

// A good check first fills the cache at kNow; each bad reply after it must leave that feed and its
// CheckedAt in place.
TEST_F(ReleaseCheck, FailedFetchesKeepThePreviousFeed) {
  serveFeed();
  ASSERT_FALSE(service().Check(Context::Background(), true).second);
  struct Case {
    const char* name;
    Reply reply;
  };
  // The redirect points back to the very path being asked for, and the check must still end as
  // unavailable.
  Reply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", site_->LoopbackOrigin() + "/updates/v1.json"}};
  Reply no_content;
  no_content.status = 204;
  Reply not_modified;
  not_modified.status = 304;
  Reply declared;
  declared.headers = {{"Content-Length", "32769"}};
  declared.content_length = false;
  declared.body = std::string(32769, ' ');
  // As long as the declared case but with no Content-Length header set, so the refusal cannot rest
  // on declaredTooLong alone.
  Reply long_body;
  long_body.content_length = false;
  long_body.close = true;
  long_body.body = std::string(32769, ' ');
  // A feed without a single release is answered with a good status, so here it is DecodeFeed that
  // has to refuse.
  Reply invalid;
  invalid.body = testing::FeedText({});
  for (const auto& c : std::vector<Case>{{"redirect", redirect},
                                         {"204", no_content},
                                         {"304", not_modified},
                                         {"declared length", declared},
                                         {"long body", long_body},
                                         {"invalid feed", invalid}}) {
    site_->ClearRoutes();
    serve(c.reply);
    // Moves one minute on from the good check, so that the time of the last attempt and the time
    // of the last success can be told apart below.
    clock_.Set(at(kNow + 60));
    auto [status, err] = service().Check(Context::Background(), true);
    EXPECT_TRUE(err.Is(ErrUnavailable())) << c.name << ": " << err.Message();
    EXPECT_EQ(status.State, "unavailable") << c.name;
    EXPECT_EQ(status.Reason, "check_failed") << c.name;
    EXPECT_EQ(status.NextAction, "check_again") << c.name;
    // The version comes from the feed of the first check, which project still finds in the cache.
    EXPECT_EQ(status.LatestVersion, "1.4.0") << c.name;
    auto cache = DecodeCache(readCache());
    ASSERT_TRUE(cache) << c.name;
    EXPECT_TRUE(cache->Failed) << c.name;
    // CheckedAt stays at the good check while LastAttempt moves on by 60 seconds, because Check
    // records the attempt before it fetches.
    EXPECT_EQ(cache->CheckedAt->seconds, kNow) << c.name;
    EXPECT_EQ(cache->LastAttempt->seconds, kNow + 60) << c.name;
  }
  // A failed cache is never fresh, but its old feed still names the release.
  Status s = service().CurrentStatus();
  // The reason is "stale" and not "check_failed": Check sets the latter only on the status it
  // returns, while CurrentStatus shows what project makes of the saved cache.
  EXPECT_EQ(s.Reason, "stale");
  EXPECT_EQ(s.LatestVersion, "1.4.0");
  EXPECT_EQ(s.NextAction, "check_again");
}

// Walks the clock through the throttle, then past it, so that each later step is held back by one
// cause only.
TEST_F(ReleaseCheck, AutomaticChecksAreThrottledAndCanBeTurnedOff) {
  serveFeed();
  ASSERT_FALSE(service().Check(Context::Background(), true).second);
  const auto first = fetches();
  // 23 hours are 82800 seconds, short of 86400: the automatic check keeps quiet, while the
  // explicit one fetches and moves the last attempt to this time.
  clock_.Set(at(kNow + 23 * 3600));
  EXPECT_FALSE(service().Check(Context::Background(), false).second);
  EXPECT_EQ(fetches(), first);
  EXPECT_FALSE(service().Check(Context::Background(), true).second);
  EXPECT_EQ(fetches(), first + 1);

  // A last attempt dated in the future holds automatic checks back too.
  clock_.Set(at(kNow));
  EXPECT_FALSE(service().Check(Context::Background(), false).second);
  EXPECT_EQ(fetches(), first + 1);

  // The last attempt was at 23 hours, so 176400 seconds have passed and the throttle no longer
  // applies. Whatever stops a check from here on is the variable or the setting.
  clock_.Set(at(kNow + 3 * 86400));
  const std::string cached = readCache();
  EXPECT_FALSE(
      service({{"QUINDA_NO_UPDATE_CHECK", "1"}}).Check(Context::Background(), false).second);
  EXPECT_EQ(fetches(), first + 1);
  ASSERT_TRUE(service().SetChecks(Context::Background(), "manual"));
  EXPECT_FALSE(service().Check(Context::Background(), false).second);
  EXPECT_EQ(fetches(), first + 1);
  // A check that is turned off writes nothing, not even an attempt, so the cache must be the same
  // byte for byte.
  EXPECT_EQ(readCache(), cached);
  ASSERT_TRUE(service().SetChecks(Context::Background(), "auto"));
  // "true" is not the exact "1" that Check looks for, so this check runs and makes the second
  // fetch since first was read.
  EXPECT_FALSE(
      service({{"QUINDA_NO_UPDATE_CHECK", "true"}}).Check(Context::Background(), false).second);
  EXPECT_EQ(fetches(), first + 2);
}

// Covers the two ways the cache can be out of reach: the lock held elsewhere, and a file that does
// not decode.
TEST_F(ReleaseCheck, BusyLockAndUnusableCache) {
  serveFeed();
  ASSERT_FALSE(service().Check(Context::Background(), true).second);
  {
    // The lock is taken within the test's own process and still conflicts with the one Check tries
    // to take. It is let go at the end of this block, before the next part needs it.
    auto held =
        sys::TryLock(dir_.Path() + "/cache/quinda/updates/check.lock", sys::LockMode::kExclusive);
    ASSERT_TRUE(held);
    auto [status, err] = service().Check(Context::Background(), true);
    EXPECT_TRUE(err.Is(ErrBusy()));
    EXPECT_EQ(status.Reason, "cache_unavailable");
    // Two days on, the cached feed is out of date, so "stale" proves that the automatic check fell
    // back to reading the cache instead of reporting the lock.
    clock_.Set(at(kNow + 2 * 86400));
    auto [quiet, none] = service().Check(Context::Background(), false);
    EXPECT_FALSE(none);
    EXPECT_EQ(quiet.Reason, "stale");
  }
  {
    // Truncating keeps the mode of the existing file, so it is the contents, and not the
    // permissions, that must cause the refusal.
    std::ofstream out(cacheFile(), std::ios::trunc);
    out << R"({"schema_version":"quinda.update-cache.v1","notices":{},"extra":1})";
  }
  const std::string broken = readCache();
  auto [status, err] = service().Check(Context::Background(), true);
  EXPECT_TRUE(err.Is(ErrAccess()));
  EXPECT_EQ(status.Reason, "cache_unavailable");
  EXPECT_EQ(service().CurrentStatus().Reason, "cache_unavailable");
  // An unusable cache is left as found: Check returns before its first save and does not replace
  // the file with an empty one.
  EXPECT_EQ(readCache(), broken);
}

TEST_F(ReleaseCheck, CancellationStaysACancellation) {
  Reply stall;
  stall.stall_after = 0;
  stall.headers = {{"Content-Length", "100"}};
  stall.content_length = false;
  serve(stall);
  Context ctx = Context::Background().WithCancel();
  std::thread cancel([&] {
    // Waits until the site is holding the request, so the cancellation lands during the fetch. Any
    // earlier, Check would stop before the attempt and the reason would be "not_checked".
    site_->WaitForStalls(1, std::chrono::seconds(5));
    ctx.Cancel();
  });
  auto [status, err] = service().Check(ctx, true);
  cancel.join();
  // The caller's cancellation must come through as itself and not as the ErrUnavailable of a
  // failed fetch.
  EXPECT_TRUE(err.Is(Canceled())) << err.Message();
  EXPECT_EQ(status.Reason, "check_failed");
}

// The projection rows, against a fresh cache unless a case says otherwise.
TEST_F(ReleaseCheck, ProjectionRows) {
  // In a row, change edits the release object before it is encoded, and machine edits the options
  // after the running version is set.
  struct Case {
    const char* name;
    std::string running;
    std::string release;
    std::function<void(json::Value&)> change;
    std::function<void(Options&)> machine;
    std::string state, eligibility, reason, next;
  };
  auto none = [](json::Value&) {};
  auto same = [](Options&) {};
  // The returned function keeps k as a pointer, so it must be a string literal or something else
  // that outlives the table.
  auto set = [](const char* k, std::string v) {
    return [k, v](json::Value& r) { r.Set(k, json::Value::String(v)); };
  };
  // The rows reach one rule of judgeRelease each by changing as little as possible. Where several
  // rules could apply, the expected reason also fixes their order, as with an old system that
  // already runs the current version.
  const std::vector<Case> cases = {
      {"up to date", "1.4.0", "1.4.0", none, same, "up_to_date", "manual", "current", "none"},
      {"os unknown", "1.4.0", "1.4.0", none, [](Options& o) { o.OSVersion.clear(); },
       "manual_upgrade", "manual", "os_unknown", "manual_install"},
      {"os unsupported even when current", "1.4.0", "1.4.0", none,
       [](Options& o) { o.OSVersion = "13.6"; }, "unsupported", "unsupported", "os_unsupported",
       "manual_install"},
      {"dev build", "dev", "1.4.0", none, same, "manual_upgrade", "manual", "custom_version",
       "manual_install"},
      {"build part", "1.4.0+5", "1.4.1", none, same, "manual_upgrade", "manual", "custom_version",
       "manual_install"},
      {"running prerelease", "1.4.0-rc.1", "1.4.1", none, same, "manual_upgrade", "manual",
       "prerelease", "manual_install"},
      {"release prerelease", "1.4.0", "1.4.1-rc.1", none, same, "manual_upgrade", "manual",
       "prerelease", "manual_install"},
      {"newer than published", "1.5.0", "1.4.9", none, same, "manual_upgrade", "manual",
       "newer_than_published", "manual_install"},
      {"line 0.3 to 0.4", "0.3.9", "0.4.0", none, same, "manual_upgrade", "manual",
       "compatibility_line", "manual_install"},
      {"line 1 to 2", "1.9.0", "2.0.0", none, same, "manual_upgrade", "manual",
       "compatibility_line", "manual_install"},
      {"updater too old", "1.4.0", "1.4.1", set("min_updater", "1.4.1"), same, "manual_upgrade",
       "manual", "updater_too_old", "manual_install"},
      {"config schema", "1.4.0", "1.4.1",
       [](json::Value& r) { r.Set("config_schemas", *json::Parse(R"(["quinda.config.v1"])")); },
       same, "manual_upgrade", "manual", "config_schema", "manual_install"},
      {"not automatic", "1.4.0", "1.4.1",
       [](json::Value& r) { r.Set("automatic_eligible", json::Value::Bool(false)); }, same,
       "manual_upgrade", "manual", "upgrade_unverified", "manual_install"},
      {"available", "1.4.0", "1.4.1", none, same, "available", "compatible", "new_release",
       "manual_install"},
  };
  for (const auto& c : cases) {
    auto r = testing::ReleaseObject(c.release, "arm64");
    c.change(r);
    Cache cache;
    // Checked one minute before the fixed clock and not marked failed, so the feed is fresh and
    // the verdict is not cut short as stale.
    cache.LastAttempt = cache.CheckedAt = Instant{kNow - 60, 0};
    cache.feed = *DecodeFeed(testing::FeedText({r}));
    Options o = options();
    o.CurrentVersion = c.running;
    c.machine(o);
    Status s = Service::New(o).project(cache);
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.Eligibility, c.eligibility) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
    EXPECT_EQ(s.NextAction, c.next) << c.name;
    EXPECT_TRUE(s.Fresh) << c.name;
  }
  EXPECT_EQ(Service::New([&] {
              auto o = options();
              o.CurrentVersion = "dev";
              return o;
            }())
                .baseStatus("not_checked")
                .RunningVersion,
            "unknown");
}

// Tests the edges of the day and the cases in which project returns before judging a release.
TEST_F(ReleaseCheck, FreshnessAndMissingPlatform) {
  Cache cache;
  cache.LastAttempt = cache.CheckedAt = Instant{kNow, 0};
  cache.feed = *DecodeFeed(testing::MacFeed());
  struct Case {
    int64_t now;
    bool failed;
    bool fresh;
  };
  // One minute short of a day is fresh, exactly a day is not, a check dated one second ahead of
  // the clock is not, and neither is a recent one marked failed.
  for (const auto& c : std::vector<Case>{{kNow + 86340, false, true},
                                         {kNow + 86400, false, false},
                                         {kNow - 1, false, false},
                                         {kNow + 60, true, false}}) {
    clock_.Set(at(c.now));
    cache.Failed = c.failed;
    Status s = service().project(cache);
    EXPECT_EQ(s.Fresh, c.fresh) << c.now - kNow;
    if (!c.fresh) {
      EXPECT_EQ(s.Reason, "stale");
    }
  }
  Options o = options();
  // The feed holds no release for this platform, so project returns before it fills in a version
  // or notes, though the feed is fresh.
  o.Platform = "linux";
  clock_.Set(at(kNow + 60));
  cache.Failed = false;
  Status s = Service::New(o).project(cache);
  EXPECT_EQ(s.State, "unsupported");
  EXPECT_EQ(s.Reason, "platform_unsupported");
  EXPECT_FALSE(s.LatestVersion);
  EXPECT_FALSE(s.ReleaseNotes);
  EXPECT_EQ(service().project(Cache{}).Reason, "not_checked");
  // An attempt without any feed tells "tried and failed" apart from the empty cache above, which
  // was never tried.
  Cache attempted;
  attempted.LastAttempt = Instant{kNow, 0};
  EXPECT_EQ(service().project(attempted).Reason, "check_failed");
}

}  // namespace
}  // namespace quinda::updatecheck
