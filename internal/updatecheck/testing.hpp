// Feed texts for the tests of the release check: one valid release object
// that a test changes member by member, and the feed around it.
#pragma once

#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/updatecheck/feed.hpp"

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

}  // namespace quinda::updatecheck::testing
