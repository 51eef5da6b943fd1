// Feed texts for the tests of the release check: one valid release object
// that a test changes member by member, and the feed around it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/updatecheck/feed.hpp"
#include "internal/updatecheck/service.hpp"

namespace quinda::updatecheck::testing {

inline const std::string kDigest(64, 'a');

// A darwin entry of the given version and architecture.
inline json::Value ReleaseObject(const std::string& version = "1.4.0",
                                 const std::string& arch = "arm64",
                                 const std::string& platform = "darwin") {
  auto line = parseVersion(version)->line();
  std::string text = R"({"version":")" + version + R"(","platform":")" + platform +
                     R"(","arch":")" + arch + R"(","min_os":"14","min_updater":"1.0.0",)" +
                     R"("compatibility_line":")" + line +
                     R"(","config_schemas":["quinda.config.v2"],"package_path":")" +
                     canonicalPackagePath(version) + R"(","size":1000,"sha256":")" + kDigest +
                     R"(","notes_path":"/releases/)" + version +
                     R"(#notes","published_at":"2026-03-01T10:00:00Z","automatic_eligible":true})";
  return *json::Parse(text);
}

inline std::string FeedText(const std::vector<json::Value>& releases) {
  json::Value::Object top;
  top.emplace_back("schema_version", json::Value::String("quinda.updates.v1"));
  top.emplace_back("releases", json::Value::MakeArray(releases));
  return json::Write(json::Value::MakeObject(std::move(top)));
}

// The usual published feed: one package for both Mac architectures.
inline std::string MacFeed(const std::string& version = "1.4.0") {
  return FeedText({ReleaseObject(version, "arm64"), ReleaseObject(version, "amd64")});
}

// A Mac on Apple silicon running 1.3.0 on macOS 15.3, its update folders
// under dir, reaching the release site at origin and trusting ca_file.
inline Options MachineOptions(const std::string& dir, const WallClock* clock,
                              const std::string& origin, const std::string& ca_file,
                              std::map<std::string, std::string, std::less<>> env = {}) {
  env.emplace("SSL_CERT_FILE", ca_file);
  Options o;
  o.CurrentVersion = "v1.3.0";
  o.Platform = "darwin";
  o.Arch = "arm64";
  o.OSVersion = "15.3";
  o.ConfigSchema = "quinda.config.v2";
  o.CacheDir = dir + "/cache/quinda/updates";
  o.SettingsDir = dir + "/config/quinda/updates";
  o.Now = clock;
  o.Env = httpx::FixedEnvironment(std::move(env));
  o.Origin = origin;
  return o;
}

// The status of MachineOptions right after a check of MacFeed("1.4.0") at
// the default test time.
inline std::string AvailableStatusJSON(const std::string& origin) {
  return R"({"schema_version":"quinda.update-status.v1","state":"available",)"
         R"("running_version":"1.3.0","installed_version":null,"latest_version":"1.4.0",)"
         R"("checked_at":"2026-01-01T00:00:00Z","fresh":true,"eligibility":"compatible",)"
         R"("reason":"new_release","release_notes":")" +
         origin +
         R"(/releases/1.4.0#notes","apply_capability":false,"next_action":"manual_install"})";
}

}  // namespace quinda::updatecheck::testing
