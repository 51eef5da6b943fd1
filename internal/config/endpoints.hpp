// Built-in origins and endpoints: Bitbucket's web host with its OAuth 2.0
// endpoints, and the two origins of the official OAuth broker. Every package
// that needs one of these values takes it from here.
#pragma once

#include <string_view>

namespace quinda::config {

// Host name of Bitbucket Cloud's web site, where its OAuth 2.0 endpoints live.
inline constexpr std::string_view kBitbucketWebHost = "bitbucket.org";
inline constexpr std::string_view kBitbucketOAuthAuthorizeURL =
    "https://bitbucket.org/site/oauth2/authorize";
inline constexpr std::string_view kBitbucketOAuthTokenURL =
    "https://bitbucket.org/site/oauth2/access_token";

// The official broker's origin that official logins use.
inline constexpr std::string_view kOfficialBrokerOrigin = "https://oauth.quinda.dev";
// The origin of the maker's hosted broker service, also accepted as official.
inline constexpr std::string_view kHostedBrokerOrigin = "https://oauth-eu.quinda.dev";

// True when origin is one of the two official broker origins, byte for byte.
constexpr bool IsOfficialBrokerOrigin(std::string_view origin) {
  return origin == kOfficialBrokerOrigin || origin == kHostedBrokerOrigin;
}

// True when url is HTTPS on the Bitbucket web host (any letter case), without
// user information, on no port or port 443. Path, query and fragment are not
// looked at; a URL that does not parse is refused.
bool safeOAuthEndpoint(std::string_view url);

}  // namespace quinda::config
