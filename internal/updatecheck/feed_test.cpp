/*
 * Tests the feed decoder and its value rules against tables of inputs that must pass or be
 * refused. Feed cases mostly alter a copy of a valid release through with or without, turn it into
 * text with FeedText and pass that to DecodeFeed, so parsing and validation both run. The table
 * loops use EXPECT and print the case, so one failing row does not hide the rows after it.
 */
#include "internal/updatecheck/feed.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/updatecheck/testing.hpp"

namespace quinda::updatecheck {
namespace {

using testing::FeedText;
using testing::ReleaseObject;

// The object comes in by value, so a shared base such as mac or linux stays unchanged for the next
// case.
json::Value with(json::Value v, const std::string& key, json::Value value) {
  v.Set(key, std::move(value));
  return v;
}

json::Value without(json::Value v, const std::string& key) {
  auto& m = v.MemberList();
  std::erase_if(m, [&](const auto& member) { return member.first == key; });
  return v;
}

TEST(DecodeFeed, AcceptsAndRefusesWholeFeeds) {
  // A Linux release may carry its own file name under /downloads/v1.4.0/, whereas a darwin one
  // must have the canonical path. The flag is set to false here and not removed, so the table also
  // shows that an explicit false is accepted.
  auto linux = with(with(ReleaseObject("1.4.0", "amd64", "linux"), "package_path",
                         json::Value::String("/downloads/v1.4.0/any_name.tar.gz")),
                    "automatic_eligible", json::Value::Bool(false));
  auto win = [](const std::string& arch) { return ReleaseObject("1.4.0", arch, "windows"); };
  auto lin = [&](const std::string& arch) {
    return with(linux, "arch", json::Value::String(arch));
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const auto mac = ReleaseObject();
  // Three platforms times two architectures give six distinct pairs, so a seventh release has to
  // repeat one, here windows with amd64. Two darwin releases must agree in published_at,
  // notes_path, the order of config_schemas and the presence of automatic_eligible. The unknown
  // top-level member is made by cutting the last brace off a valid feed and appending more text.
  const std::vector<Case> cases = {
      {"one release", FeedText({mac}), true},
      {"six pairs",
       FeedText({mac, ReleaseObject("1.4.0", "amd64"), lin("arm64"), lin("amd64"), win("arm64"),
                 win("amd64")}),
       true},
      {"zero releases", FeedText({}), false},
      {"seven releases",
       FeedText({mac, ReleaseObject("1.4.0", "amd64"), lin("arm64"), lin("amd64"), win("arm64"),
                 win("amd64"), win("amd64")}),
       false},
      {"identical duplicates", FeedText({mac, mac}), false},
      {"darwin pair differing only in arch", FeedText({mac, ReleaseObject("1.4.0", "amd64")}),
       true},
      {"darwin pair, other published_at",
       FeedText({mac, with(ReleaseObject("1.4.0", "amd64"), "published_at",
                           json::Value::String("2026-03-02T10:00:00Z"))}),
       false},
      {"darwin pair, other notes_path",
       FeedText({mac, with(ReleaseObject("1.4.0", "amd64"), "notes_path",
                           json::Value::String("/releases/x"))}),
       false},
      {"darwin pair, config_schemas order",
       FeedText(
           {with(mac, "config_schemas", *json::Parse(R"(["quinda.config.v1","quinda.config.v2"])")),
            with(ReleaseObject("1.4.0", "amd64"), "config_schemas",
                 *json::Parse(R"(["quinda.config.v2","quinda.config.v1"])"))}),
       false},
      {"darwin pair, automatic_eligible absent in one",
       FeedText({mac, without(ReleaseObject("1.4.0", "amd64"), "automatic_eligible")}), false},
      {"linux with any path under its version", FeedText({linux}), true},
      {"darwin with a non-canonical path",
       FeedText({with(mac, "package_path", json::Value::String("/downloads/v1.4.0/other.pkg"))}),
       false},
      {"package path with a fragment",
       FeedText({with(linux, "package_path",
                      json::Value::String("/downloads/v1.4.0/any_name.tar.gz#x"))}),
       false},
      {"package path of another version",
       FeedText({with(linux, "package_path", json::Value::String("/downloads/v1.4.1/x.tgz"))}),
       false},
      {"unsafe notes path",
       FeedText({with(mac, "notes_path", json::Value::String("/releases/../x"))}), false},
      {"wrong schema", R"({"schema_version":"quinda.updates.v2","releases":[]})", false},
      {"unknown top-level member",
       FeedText({mac}).substr(0, FeedText({mac}).size() - 1) + R"(,"extra":1})", false},
      {"not JSON", "{", false},
      {"trailing data", FeedText({mac}) + " {}", false},
  };
  for (const auto& c : cases) {
    auto feed = DecodeFeed(c.text);
    EXPECT_EQ(static_cast<bool>(feed), c.ok) << c.name;
    if (!feed) {
      EXPECT_TRUE(feed.error().Is(ErrInvalidFeed())) << c.name;
    }
  }
}

TEST(DecodeFeed, ReleaseMemberRules) {
  struct Case {
    const char* name;
    std::function<json::Value(json::Value)> change;
    bool ok;
  };
  // The returned closure is stored in the table and runs after set has returned, so it must
  // capture key and v by copy; references to these parameters would dangle.
  auto set = [](const char* key, json::Value v) {
    return [key, v](json::Value r) { return with(std::move(r), key, v); };
  };
  auto str = [](const char* s) { return json::Value::String(s); };
  // automatic_eligible may be absent but not null. The size limit is inclusive: 64 * 1024 * 1024 =
  // 67108864 passes, one more fails. The uppercase digest has 1 + 63 = 64 characters, so only its
  // letter case is wrong. In the last row 01:00 at offset +01:00 is 00:00 UTC, the zero instant in
  // another spelling, so the rule has to compare instants and not text.
  const std::vector<Case> cases = {
      {"automatic_eligible null", set("automatic_eligible", json::Value::Null()), false},
      {"automatic_eligible absent", [](json::Value r) { return without(r, "automatic_eligible"); },
       true},
      {"automatic_eligible as text", set("automatic_eligible", str("true")), false},
      {"size null", set("size", json::Value::Null()), false},
      {"notes_path null", set("notes_path", json::Value::Null()), false},
      {"config_schemas null", set("config_schemas", json::Value::Null()), false},
      {"missing sha256", [](json::Value r) { return without(r, "sha256"); }, false},
      {"unknown member", set("mirror", str("x")), false},
      {"size 0", set("size", json::Value::Int(0)), false},
      {"size 1", set("size", json::Value::Int(1)), true},
      {"size 64 MiB", set("size", json::Value::Int(67108864)), true},
      {"size one over", set("size", json::Value::Int(67108865)), false},
      {"size as fraction", set("size", json::Value::Number("1.5")), false},
      {"uppercase digest digit", set("sha256", str(("A" + std::string(63, 'a')).c_str())), false},
      {"line 1.2 for 1.4.0", set("compatibility_line", str("1.4")), false},
      {"min_updater prerelease", set("min_updater", str("1.2.0-rc.1")), false},
      {"min_updater build", set("min_updater", str("1.2.0+5")), false},
      {"min_os 14.2.1", set("min_os", str("14.2.1")), true},
      {"min_os 14.2.1.1", set("min_os", str("14.2.1.1")), false},
      {"min_os 014", set("min_os", str("014")), false},
      {"min_os 14.x", set("min_os", str("14.x")), false},
      {"platform freebsd", set("platform", str("freebsd")), false},
      {"arch x86_64", set("arch", str("x86_64")), false},
      {"config schema twice",
       set("config_schemas", *json::Parse(R"(["quinda.config.v2","quinda.config.v2"])")), false},
      {"config schema unknown", set("config_schemas", *json::Parse(R"(["quinda.config.v3"])")),
       false},
      {"config schemas empty", set("config_schemas", json::Value::MakeArray()), false},
      {"published with fraction and offset",
       set("published_at", str("2026-03-01T10:00:00.5+01:00")), true},
      {"published date only", set("published_at", str("2026-03-01")), false},
      {"published without seconds", set("published_at", str("2026-03-01T10:00Z")), false},
      {"published zero instant", set("published_at", str("0001-01-01T00:00:00Z")), false},
      {"published zero instant with offset", set("published_at", str("0001-01-01T01:00:00+01:00")),
       false},
  };
  for (const auto& c : cases) {
    auto feed = DecodeFeed(FeedText({c.change(ReleaseObject())}));
    EXPECT_EQ(static_cast<bool>(feed), c.ok) << c.name;
  }
  auto zero = DecodeFeed(FeedText({ReleaseObject("0.9.1")}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->releases[0].compatibility_line, "0.9");
}

TEST(DecodeFeed, SizeCapIsExact) {
  // Pad with white space inside the document up to the exact byte count.
  const std::string base = FeedText({ReleaseObject()});
  // Drops the closing brace, adds total minus base.size() spaces and puts the brace back, which
  // gives exactly total bytes of valid JSON. total must not be below base.size(), since the
  // unsigned subtraction would wrap to a huge count.
  auto padded = [&](std::size_t total) {
    return base.substr(0, base.size() - 1) + std::string(total - base.size(), ' ') + "}";
  };
  EXPECT_TRUE(DecodeFeed(padded(32768)));
  EXPECT_TRUE(DecodeFeed(padded(32769)).error().Is(ErrInvalidFeed()));
}

// The update cache depends on this round trip: EncodeCache writes its feed through FeedJSON, and
// DecodeCache reads it back through DecodeFeed.
TEST(DecodeFeed, RoundTripsThroughItsOwnEncoding) {
  auto feed = DecodeFeed(testing::MacFeed());
  ASSERT_TRUE(feed);
  ASSERT_EQ(feed->releases.size(), 2u);
  EXPECT_TRUE(feed->releases[0].automatic_eligible);
  auto again = DecodeFeed(json::Write(FeedJSON(*feed)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *feed);
  // The encoder leaves a false flag out; the decoder takes it back as false.
  auto manual = DecodeFeed(FeedText({without(ReleaseObject(), "automatic_eligible")}));
  ASSERT_TRUE(manual);
  EXPECT_EQ(json::Write(FeedJSON(*manual)).find("automatic_eligible"), std::string::npos);
}

TEST(Versions, Grammar) {
  for (const char* bad :
       {"01.2.3", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-01", "1.2.3-", "1000000000.0.0", "", "1.2.3+",
        "1.2.3+b+c", "1.2.3-a..b", "1.2.3-rc.1+", "1.2.3 ", "1..3", "1.2.3-rc_1"}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
  }
  // Numbers stop at nine digits: 999999999 passes and 1000000000 does not. A leading zero is
  // refused in a numeric pre-release part such as 01, but allowed in 0a, which is not a number,
  // and in build parts such as 007.
  for (const char* good : {"1.2.3-rc.1+build.007", "999999999.0.0", "1.0.0-0", "1.0.0-0a",
                           "1.2.3-rc-1", "1.2.3+b-c.01"}) {
    EXPECT_TRUE(parseVersion(good)) << good;
  }
  // The characters are all allowed here; the text is refused for its length, 6 + 75 = 81
  // characters.
  EXPECT_FALSE(parseVersion("1.2.3-" + std::string(75, 'a')));
  auto v = parseVersion("1.2.3-rc.1+build.007");
  EXPECT_EQ(v->prerelease, "rc.1");
  EXPECT_EQ(v->build, "build.007");
  EXPECT_EQ(parseVersion("3.2.1")->line(), "3");
  EXPECT_EQ(parseVersion("0.7.4")->line(), "0.7");
  // Parts compare as numbers: 10 is above 9, though as text 1.10.0 would sort before 1.9.9. The
  // next check shows a release candidate ranking equal to its release, so a caller that cares must
  // look at prerelease itself, as CanNotify does.
  EXPECT_EQ(compareStable(*parseVersion("1.10.0"), *parseVersion("1.9.9")), 1);
  EXPECT_EQ(compareStable(*parseVersion("1.2.3-rc.1"), *parseVersion("1.2.3")), 0);
}

TEST(SafePath, Rules) {
  EXPECT_TRUE(safePath("/releases/1.4.0#notes"));
  EXPECT_TRUE(safePath("/releases/"));
  for (const char* bad : {"/releases//1.4.0", "/releases/../x", "/releases/./x", "releases/x",
                          "/releases/x#a.b", "/a b", "/", "/x#", "/x#a#b", "/#a"}) {
    EXPECT_FALSE(safePath(bad)) << bad;
  }
  // The leading slash counts towards the length, so 180 characters pass and 181 do not.
  EXPECT_TRUE(safePath("/" + std::string(179, 'a')));
  EXPECT_FALSE(safePath("/" + std::string(180, 'a')));
}

TEST(OSSupported, Comparisons) {
  struct Case {
    const char* current;
    const char* minimum;
    bool ok;
  };
  // Missing parts count as 0, so 14.0 meets a minimum of 14 while 15.1 falls short of 15.1.1.
  // Parts compare as numbers from the left, which puts 26 above 15.7.3. A malformed current
  // version is unsupported, and so is the empty one that OSProductVersion gives on Linux.
  for (const auto& c : std::vector<Case>{{"15.3", "14", true},
                                         {"13.6.1", "14.0", false},
                                         {"14.0", "14", true},
                                         {"15.1", "15.1.1", false},
                                         {"26", "15.7.3", true},
                                         {"", "14", false},
                                         {"14.", "14", false},
                                         {".14", "14", false},
                                         {"123456", "14", false},
                                         {"99999", "14", true},
                                         {"15.3 beta", "14", false}}) {
    EXPECT_EQ(osSupported(c.current, c.minimum), c.ok) << c.current << " vs " << c.minimum;
  }
}

}  // namespace
}  // namespace quinda::updatecheck
