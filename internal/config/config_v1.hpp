// The version 1 configuration document ("quinda.config.v1"): saved logins
// with their credential type, policy, optional repository binding and OAuth
// client settings. Secrets never live here.
#pragma once

#include <map>
#include <string>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::config {

inline constexpr std::string_view kSchemaV1 = "quinda.config.v1";

// One saved login as version 1 knows it; also the version 1 view of a
// version 2 login in the runtime configuration.
struct Profile {
  std::string AuthType;        // "api-token", "access-token" or "oauth"
  std::string Username;        // user name of an API token
  std::string Policy;          // local permission policy
  std::string DefaultRepo;     // bound repository, workspace/repository
  std::string RepositoryUUID;  // UUID of the bound repository, in braces
  std::string OAuthClientID;
  std::string OAuthAuthorize;  // empty: Bitbucket's own endpoint
  std::string OAuthToken;      // empty: Bitbucket's own endpoint

  friend bool operator==(const Profile&, const Profile&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using json::kOmitEmpty;
    return json::Fields(Field("auth_type", &Profile::AuthType),
                        Field("username", &Profile::Username, kOmitEmpty),
                        Field("policy", &Profile::Policy),
                        Field("default_repository", &Profile::DefaultRepo, kOmitEmpty),
                        Field("repository_uuid", &Profile::RepositoryUUID, kOmitEmpty),
                        Field("oauth_client_id", &Profile::OAuthClientID, kOmitEmpty),
                        Field("oauth_authorize_url", &Profile::OAuthAuthorize, kOmitEmpty),
                        Field("oauth_token_url", &Profile::OAuthToken, kOmitEmpty));
  }
};

// The version 1 document. Profiles are kept (and written) in byte order of
// their names.
struct Config {
  std::string SchemaVersion;
  std::string ActiveProfile;  // empty: none
  std::map<std::string, Profile> Profiles;

  friend bool operator==(const Config&, const Config&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    return json::Fields(Field("schema_version", &Config::SchemaVersion),
                        Field("active_profile", &Config::ActiveProfile, json::kOmitEmpty),
                        Field("profiles", &Config::Profiles));
  }
};

// The empty version 1 document.
Config Default();

// The version 1 rules: schema, active profile, and each profile's name,
// policy, credential-type fields and whole-or-absent binding.
Status validate(const Config& cfg);

}  // namespace quinda::config
