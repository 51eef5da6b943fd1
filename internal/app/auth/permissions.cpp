/*
 * Offers the four policies as a fixed list and adds the broker arguments to a login command;
 * neither function reads configuration.
 */
#include "internal/app/auth/permissions.hpp"

namespace quinda::app {

const std::vector<promptChoice>& permissionChoices() {
  static const std::vector<promptChoice> choices = {
      {"automation", "Everyday development (recommended)",
       "Review, comment, create and merge PRs; write repositories; run and stop Pipelines"},
      {"review-write", "Review and comment",
       "Read repositories, discuss changes and submit reviews"},
      {"read-only", "Read only", "Inspect without changing anything"},
      {"admin", "Administration", "Also allow administrative and destructive operations"},
  };
  return choices;
}

std::vector<std::string> withBrokerOrigin(std::vector<std::string> argv,
                                          const config::ProfileV2* profile) {
  // A null profile, or one that misses any of these three conditions, gets its argv back
  // unchanged. Flag and origin are separate elements, so the origin needs no quoting.
  if (profile != nullptr && profile->AuthType == "oauth" &&
      profile->OAuthProtocolVersion == "quinda.oauth.simple.v1" &&
      profile->OAuthMode == "organization") {
    argv.push_back("--oauth-broker");
    argv.push_back(profile->OAuthIssuerOrigin);
  }
  return argv;
}

}  // namespace quinda::app
