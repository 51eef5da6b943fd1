/*
 * Builds the empty version 1 document and checks a given one, stopping at the first broken rule.
 * The schema comes first, then the active profile, then the profiles in the map's name order, so
 * which of several errors is reported is predictable. Errors found inside a profile carry its
 * quoted name as a prefix; those about the document or the active name do not.
 */
#include "internal/config/config_v1.hpp"

#include <fmt/format.h>

#include "internal/config/endpoints.hpp"
#include "internal/config/names.hpp"
#include "internal/json/quote.hpp"

namespace quinda::config {

Config Default() {
  Config c;
  c.SchemaVersion = std::string(kSchemaV1);
  return c;
}

namespace {

Error ProfileError(const std::string& name, std::string_view detail) {
  return Error::Msg(fmt::format("profile {}: {}", json::Quote(name), detail));
}

Status validateProfileV1(const std::string& name, const Profile& p) {
  if (auto s = ValidateProfileName(name); !s) {
    return Fail(Error::Wrap(fmt::format("profile {}", json::Quote(name)), s.error()));
  }
  if (auto s = ValidatePolicy(p.Policy); !s) {
    return Fail(Error::Wrap(fmt::format("profile {}", json::Quote(name)), s.error()));
  }
  if (p.AuthType == "oauth") {
    if (p.OAuthClientID.empty()) return Fail(ProfileError(name, "OAuth client ID is required"));
    // An empty URL is accepted, and each of the two is judged without regard to the other.
    for (const std::string* url : {&p.OAuthAuthorize, &p.OAuthToken}) {
      if (!url->empty() && !safeOAuthEndpoint(*url)) {
        return Fail(ProfileError(
            name, fmt::format("OAuth endpoints must use HTTPS on {}", kBitbucketWebHost)));
      }
    }
  } else if (p.AuthType == "api-token") {
    if (p.Username.empty()) return Fail(ProfileError(name, "API token username is required"));
  } else if (p.AuthType != "access-token") {
    return Fail(
        ProfileError(name, fmt::format("unsupported auth type {}", json::Quote(p.AuthType))));
  }
  // Comparing the two emptiness flags catches a half-set binding: a repository without a UUID
  // gives false != true and fails, while both or neither pass. The form of the values is not
  // checked.
  if (p.DefaultRepo.empty() != p.RepositoryUUID.empty()) {
    return Fail(ProfileError(name, "repository binding requires both repository and UUID"));
  }
  return {};
}

}  // namespace

Status validate(const Config& cfg) {
  if (cfg.SchemaVersion != kSchemaV1) {
    return Fail(
        fmt::format("unsupported config schema version {}", json::Quote(cfg.SchemaVersion)));
  }
  if (!cfg.ActiveProfile.empty()) {
    if (auto s = ValidateProfileName(cfg.ActiveProfile); !s) return s;
    if (!cfg.Profiles.contains(cfg.ActiveProfile)) {
      return Fail(fmt::format("active profile {} does not exist", json::Quote(cfg.ActiveProfile)));
    }
  }
  for (const auto& [name, p] : cfg.Profiles) {
    if (auto s = validateProfileV1(name, p); !s) return s;
  }
  return {};
}

}  // namespace quinda::config
