/*
 * Turns the bytes of a release feed into typed releases, refusing the whole feed when a single
 * entry breaks a rule, and writes a feed back as JSON. DecodeFeed goes from the size limit and
 * strict parse to readRelease, which settles members and types, then to validRelease, which
 * settles the values, and last compares the entries with each other. Each refusal there returns
 * the same ErrInvalidFeed, so a caller cannot tell which rule failed. The version, path and OS
 * version functions serve these checks and can also be called on their own.
 */
#include "internal/updatecheck/feed.hpp"

#include <array>
#include <charconv>

#include "internal/config/rfc3339.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::updatecheck {
namespace {

// The patterns are matched by hand: they are small, and a hand-written
// matcher needs no start-up compilation and no backtracking.

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "0" or 1 to max_digits digits without a leading zero.
bool numberPart(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  // "0" passes, while "00" and "07" are refused, so a number has one spelling only.
  return s == "0" || s[0] != '0';
}

// Dot-separated identifiers of letters, digits and hyphens, none empty.
bool identifiers(std::string_view s) {
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // This also catches a dot at the end: after "a." the rest is empty and the next round stops
    // here, as it does for "a..b".
    if (id.empty()) return false;
    for (char c : id) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// min_parts to max_parts dot-separated numbers, each as numberPart allows.
bool dottedNumbers(std::string_view s, std::size_t min_parts, std::size_t max_parts,
                   std::size_t max_digits, std::array<std::string_view, 3>& parts) {
  std::size_t n = 0;
  while (true) {
    if (n == max_parts) return false;
    auto dot = s.find('.');
    parts[n++] = s.substr(0, dot);
    if (!numberPart(parts[n - 1], max_digits)) return false;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return n >= min_parts;
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Text that does not start with a number, or a number too large, leaves n at 0 without any report,
// so the digits have to be checked beforehand. parseVersion passes at most nine digits per part,
// far below the int64 limit.
int64_t toInt(std::string_view digits) {
  int64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

constexpr std::array<std::string_view, 12> kRequired = {
    "version",        "platform",     "arch", "min_os", "min_updater", "compatibility_line",
    "config_schemas", "package_path", "size", "sha256", "notes_path",  "published_at"};

bool getString(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || !v->IsString()) return false;
  out = v->Str();
  return true;
}

// The typed reading of one release object: exactly the declared members, each
// of its own type; null is never a value here.
std::optional<Release> readRelease(const json::Value& obj) {
  if (!obj.IsObject()) return std::nullopt;
  const auto& members = obj.Members();
  // Twelve members are the required ones alone; a thirteenth can only be automatic_eligible. The
  // count works together with the lookups below: each required name must be found, which leaves no
  // room for another member among twelve.
  if (members.size() != 12 && members.size() != 13) return std::nullopt;
  for (const auto& [key, value] : members) {
    bool known = key == "automatic_eligible";
    for (auto r : kRequired) known = known || key == r;
    if (!known || value.IsNull()) return std::nullopt;
  }
  Release r;
  if (!getString(obj, "version", r.version) || !getString(obj, "platform", r.platform) ||
      !getString(obj, "arch", r.arch) || !getString(obj, "min_os", r.min_os) ||
      !getString(obj, "min_updater", r.min_updater) ||
      !getString(obj, "compatibility_line", r.compatibility_line) ||
      !getString(obj, "package_path", r.package_path) || !getString(obj, "sha256", r.sha256) ||
      !getString(obj, "notes_path", r.notes_path) ||
      !getString(obj, "published_at", r.published_at)) {
    return std::nullopt;
  }
  const json::Value* size = obj.Find("size");
  if (size == nullptr || !size->IsNumber()) return std::nullopt;
  auto n = size->AsInt64();
  if (!n) return std::nullopt;
  r.size = *n;
  const json::Value* schemas = obj.Find("config_schemas");
  if (schemas == nullptr || !schemas->IsArray()) return std::nullopt;
  for (const auto& item : schemas->Items()) {
    if (!item.IsString()) return std::nullopt;
    r.config_schemas.emplace_back(item.Str());
  }
  if (members.size() == 13) {
    // With thirteen members the optional one must be present, so a feed cannot reach that count by
    // any other member.
    const json::Value* ae = obj.Find("automatic_eligible");
    if (ae == nullptr || !ae->IsBool()) return std::nullopt;
    r.automatic_eligible = ae->AsBool();
  }
  return r;
}

bool validPublishedAt(std::string_view text) {
  auto t = config::readRFC3339(text, config::FractionDigits::kAny);
  // Well-formed text can still name the zero time, which is refused as a publication date.
  return t && !config::isZeroTime(t->instant);
}

bool validRelease(const Release& r) {
  auto v = parseVersion(r.version);
  if (!v) return false;
  auto mu = parseVersion(r.min_updater);
  // The minimum updater must be a plain three-part version, because compareStable looks at nothing
  // but the three numbers.
  if (!mu || !mu->prerelease.empty() || !mu->build.empty()) return false;
  if (r.compatibility_line != v->line()) return false;
  if (!validOSVersion(r.min_os)) return false;
  if (r.platform != "darwin" && r.platform != "linux" && r.platform != "windows") return false;
  if (r.arch != "arm64" && r.arch != "amd64") return false;
  if (r.size < 1 || r.size > kMaxReleaseSize) return false;
  if (!isLowerHex64(r.sha256)) return false;
  const std::string prefix = "/downloads/v" + r.version + "/";
  // For version 1.2.0 the path must start with "/downloads/v1.2.0/". safePath allows a fragment,
  // which suits notes_path, so '#' is excluded separately here. It does not allow '+', so a
  // version with build metadata cannot pass this check.
  if (!safePath(r.package_path) || !r.package_path.starts_with(prefix) ||
      r.package_path.find('#') != std::string::npos) {
    return false;
  }
  if (!safePath(r.notes_path)) return false;
  if (r.config_schemas.empty() || r.config_schemas.size() > 2) return false;
  for (const auto& s : r.config_schemas) {
    if (s != "quinda.config.v1" && s != "quinda.config.v2") return false;
  }
  // One comparison is enough to rule out duplicates, since the list holds at most two names.
  if (r.config_schemas.size() == 2 && r.config_schemas[0] == r.config_schemas[1]) return false;
  if (!validPublishedAt(r.published_at)) return false;
  // Other platforms are bound only to the version's folder; darwin is bound to one exact file
  // name.
  if (r.platform == "darwin" && r.package_path != canonicalPackagePath(r.version)) return false;
  return true;
}

// Two darwin entries describe one package for both architectures.
bool sameDarwinPackage(const Release& a, const Release& b) {
  // Giving the copy b's architecture takes arch out of the comparison, so any other difference
  // that == sees, such as size or sha256, still counts.
  Release x = a;
  x.arch = b.arch;
  return x == b;
}

}  // namespace

const Error& ErrInvalidFeed() {
  static const Error e = Error::Msg("release information is invalid");
  return e;
}

Result<Feed> DecodeFeed(std::string_view bytes) {
  // Checked before parsing, so an oversized input costs no parse.
  if (bytes.size() > kMaxFeedBytes) return Fail(ErrInvalidFeed());
  json::Value doc;
  if (!oauthprotocol::StrictDecode(bytes, doc)) return Fail(ErrInvalidFeed());
  if (!doc.IsObject() || doc.Members().size() != 2) return Fail(ErrInvalidFeed());
  Feed feed;
  if (!getString(doc, "schema_version", feed.schema_version) ||
      feed.schema_version != kFeedSchema) {
    return Fail(ErrInvalidFeed());
  }
  const json::Value* releases = doc.Find("releases");
  if (releases == nullptr || !releases->IsArray()) return Fail(ErrInvalidFeed());
  // Three platforms with two architectures each give at most six distinct entries; the loop below
  // refuses a repeated pair.
  if (releases->Items().empty() || releases->Items().size() > 6) return Fail(ErrInvalidFeed());
  for (const auto& item : releases->Items()) {
    auto r = readRelease(item);
    if (!r) return Fail(ErrInvalidFeed());
    feed.releases.push_back(std::move(*r));
  }
  for (std::size_t i = 0; i < feed.releases.size(); ++i) {
    const Release& r = feed.releases[i];
    if (!validRelease(r)) return Fail(ErrInvalidFeed());
    // Comparing only with earlier entries covers each pair once, and those entries have already
    // passed validRelease.
    for (std::size_t j = 0; j < i; ++j) {
      const Release& e = feed.releases[j];
      if (e.platform == r.platform && e.arch == r.arch) return Fail(ErrInvalidFeed());
      if (r.platform == "darwin" && e.platform == "darwin" && !sameDarwinPackage(e, r)) {
        return Fail(ErrInvalidFeed());
      }
    }
  }
  return feed;
}

// Writes the members in a fixed order and checks nothing, so the result decodes again only if the
// feed keeps the rules of DecodeFeed.
json::Value FeedJSON(const Feed& feed) {
  json::Value::Array releases;
  for (const auto& r : feed.releases) {
    json::Value::Array schemas;
    for (const auto& s : r.config_schemas) schemas.push_back(json::Value::String(s));
    json::Value::Object m;
    m.emplace_back("version", json::Value::String(r.version));
    m.emplace_back("platform", json::Value::String(r.platform));
    m.emplace_back("arch", json::Value::String(r.arch));
    m.emplace_back("min_os", json::Value::String(r.min_os));
    m.emplace_back("min_updater", json::Value::String(r.min_updater));
    m.emplace_back("compatibility_line", json::Value::String(r.compatibility_line));
    m.emplace_back("config_schemas", json::Value::MakeArray(std::move(schemas)));
    m.emplace_back("package_path", json::Value::String(r.package_path));
    m.emplace_back("size", json::Value::Int(r.size));
    m.emplace_back("sha256", json::Value::String(r.sha256));
    m.emplace_back("notes_path", json::Value::String(r.notes_path));
    m.emplace_back("published_at", json::Value::String(r.published_at));
    // False is written as a missing member, so an entry read with thirteen members can come out
    // with twelve, a count readRelease accepts as well.
    if (r.automatic_eligible) m.emplace_back("automatic_eligible", json::Value::Bool(true));
    releases.push_back(json::Value::MakeObject(std::move(m)));
  }
  json::Value::Object top;
  top.emplace_back("schema_version", json::Value::String(feed.schema_version));
  top.emplace_back("releases", json::Value::MakeArray(std::move(releases)));
  return json::Value::MakeObject(std::move(top));
}

// 1.4.2 gives "1" and 0.9.3 gives "0.9": below 1.0.0 each minor version is a line of its own.
std::string version::line() const {
  if (major >= 1) return std::to_string(major);
  return "0." + std::to_string(minor);
}

// Splits off the numeric core at the first '-' or '+', then takes the prerelease and the build
// from what follows. "1.2.0-rc.1+5" gives the core "1.2.0", the prerelease "rc.1" and the build
// "5". The result owns copies of its text and does not depend on s afterwards.
std::optional<version> parseVersion(std::string_view s) {
  if (s.size() > 80) return std::nullopt;
  std::string_view core = s.substr(0, s.find_first_of("-+"));
  std::string_view rest = s.substr(core.size());
  std::array<std::string_view, 3> parts;
  if (!dottedNumbers(core, 3, 3, 9, parts)) return std::nullopt;
  version v;
  if (rest.starts_with('-')) {
    const auto plus = rest.find('+');
    // In "-rc.1+5" the plus is at 5, so four characters are taken from index 1. Without a plus,
    // npos as the count takes the rest.
    std::string_view pre = rest.substr(1, plus == std::string_view::npos ? plus : plus - 1);
    if (!identifiers(pre)) return std::nullopt;
    v.prerelease = std::string(pre);
    rest.remove_prefix(1 + pre.size());
  }
  if (rest.starts_with('+')) {
    if (!identifiers(rest.substr(1))) return std::nullopt;
    v.build = std::string(rest.substr(1));
    rest = {};
  }
  if (!rest.empty()) return std::nullopt;
  std::string_view pre = v.prerelease;
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    bool digits = id.find_first_not_of("0123456789") == std::string_view::npos;
    // A prerelease identifier made only of digits may not have a leading zero: "rc.01" is refused,
    // "rc.0" and "rc.01a" pass. The build is not held to this, so "+001" is accepted.
    if (digits && id.size() > 1 && id[0] == '0') return std::nullopt;
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  v.major = toInt(parts[0]);
  v.minor = toInt(parts[1]);
  v.patch = toInt(parts[2]);
  return v;
}

// Prerelease and build are ignored, so 1.2.0-rc.1 compares equal to 1.2.0. The parts compare as
// numbers, which puts 1.10.0 above 1.9.0.
int compareStable(const version& a, const version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool safePath(std::string_view path) {
  if (path.size() > 180 || !path.starts_with('/')) return false;
  auto hash = path.find('#');
  // In "/notes/a#b" the hash is at 8, so the body is the seven characters "notes/a". A bare "/"
  // leaves an empty body and is refused.
  std::string_view body = path.substr(1, hash == std::string_view::npos ? hash : hash - 1);
  if (body.empty()) return false;
  for (char c : body) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != '/' && c != '-') return false;
  }
  if (hash != std::string_view::npos) {
    std::string_view fragment = path.substr(hash + 1);
    if (fragment.empty()) return false;
    for (char c : fragment) {
      // Neither '#' nor '/' is allowed here, so a second hash is refused and the fragment cannot
      // add path segments.
      if (!isAlnum(c) && c != '_' && c != '-') return false;
    }
  }
  if (path.find("//") != std::string_view::npos) return false;
  std::string_view rest = path.substr(0, hash);
  while (true) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // The leading slash makes the first piece empty, which passes. "/a/../b" is refused at its
    // third piece, while a name such as "..." is an ordinary piece.
    if (piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool validOSVersion(std::string_view s) {
  std::array<std::string_view, 3> parts;
  // Only the verdict matters here; parts is needed by the call and then dropped.
  return dottedNumbers(s, 1, 3, 5, parts);
}

bool osSupported(std::string_view current, std::string_view minimum) {
  // Only the current version is checked. The minimum must already be valid, as validRelease
  // ensures for the min_os of a decoded feed.
  if (!validOSVersion(current)) return false;
  auto parts = [](std::string_view s) {
    // Parts that are not given count as zero, so "14" meets a minimum of "14.0" but not one of
    // "14.0.1".
    std::array<int64_t, 3> out{0, 0, 0};
    for (std::size_t i = 0; i < 3 && !s.empty(); ++i) {
      auto dot = s.find('.');
      out[i] = toInt(s.substr(0, dot));
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return out;
  };
  auto c = parts(current);
  auto m = parts(minimum);
  for (std::size_t i = 0; i < 3; ++i) {
    // The first differing part decides: 13.1 meets 12.7 although its second part is smaller.
    if (c[i] != m[i]) return c[i] > m[i];
  }
  return true;
}

// "1.2.0" gives "/downloads/v1.2.0/quinda_1.2.0_macos.pkg". The folder must stay in step with the
// prefix built in validRelease, or no darwin entry could satisfy both checks.
std::string canonicalPackagePath(std::string_view version) {
  return "/downloads/v" + std::string(version) + "/quinda_" + std::string(version) + "_macos.pkg";
}

}  // namespace quinda::updatecheck
