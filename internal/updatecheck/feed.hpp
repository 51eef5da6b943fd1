// The release feed "quinda.updates.v1": the current release for each platform
// and processor architecture, and the value rules the release check and the
// update cache share with it (version grammar, compatibility line, safe site
// paths, operating-system versions).
//
// Everything here is pure and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::updatecheck {

inline constexpr std::string_view kFeedSchema = "quinda.updates.v1";
inline constexpr std::size_t kMaxFeedBytes = 32768;
inline constexpr int64_t kMaxReleaseSize = 64 * 1024 * 1024;

struct Release {
  std::string version;
  std::string platform;
  std::string arch;
  std::string min_os;
  std::string min_updater;
  std::string compatibility_line;
  std::vector<std::string> config_schemas;
  std::string package_path;
  int64_t size = 0;
  std::string sha256;
  std::string notes_path;
  std::string published_at;
  bool automatic_eligible = false;

  friend bool operator==(const Release&, const Release&) = default;
};

struct Feed {
  std::string schema_version;
  std::vector<Release> releases;

  friend bool operator==(const Feed&, const Feed&) = default;
};

// "release information is invalid": every refusal of DecodeFeed, whatever the rule.
const Error& ErrInvalidFeed();

// The strict decoder and validator; never says which rule failed.
Result<Feed> DecodeFeed(std::string_view bytes);

// The program's own encoding: members in record order, automatic_eligible
// only when true.
json::Value FeedJSON(const Feed& feed);

// A release version, parsed.
struct version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;
  std::string build;

  // "3" for 3.2.1; "0.7" for 0.7.4.
  std::string line() const;
};

// The release version grammar (no leading "v"); nullopt when invalid.
std::optional<version> parseVersion(std::string_view s);

// -1, 0 or 1 by major, minor and patch; pre-release and build are ignored.
int compareStable(const version& a, const version& b);

// A path on the release site that can be joined to the origin as it stands.
bool safePath(std::string_view path);

// One to three dot-separated numbers, each 0 or 1 to 5 digits without a leading zero.
bool validOSVersion(std::string_view s);

// The current version is valid and not lower than the minimum.
bool osSupported(std::string_view current, std::string_view minimum);

// "/downloads/v<version>/quinda_<version>_macos.pkg".
std::string canonicalPackagePath(std::string_view version);

}  // namespace quinda::updatecheck
