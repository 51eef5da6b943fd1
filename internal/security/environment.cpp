#include "internal/security/environment.hpp"

#include <array>
#include <string_view>

namespace quinda::security {
namespace {

// Both prefixes already cover every credential variable; the list is kept so
// that a later change of the prefix rule cannot silently let one through.
constexpr std::array<std::string_view, 14> kCredentialVariables = {
    "QUINDA_API_TOKEN",
    "QUINDA_ACCESS_TOKEN",
    "QUINDA_OAUTH_ACCESS_TOKEN",
    "QUINDA_ACCESS_TOKEN_KIND",
    "QUINDA_ACCESS_TOKEN_RESOURCE_UUID",
    "QUINDA_ACCESS_TOKEN_WORKSPACE_UUID",
    "QUINDA_ACCESS_TOKEN_PROJECT_UUID",
    "QUINDA_OAUTH_ACCOUNT_UUID",
    "QUINDA_OAUTH_REFRESH_TOKEN",
    "QUINDA_EMAIL",
    "BITBUCKET_TOKEN",
    "QUINDA_OAUTH_CLIENT_SECRET",
    "BITBUCKET_USERNAME",
    "BITBUCKET_APP_PASSWORD",
};

bool stripped(std::string_view name) {
  if (name.starts_with("QUINDA_") || name.starts_with("BITBUCKET_")) return true;
  for (std::string_view c : kCredentialVariables) {
    if (name == c) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> StrippedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    std::string_view name(entry);
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (!stripped(name)) out.push_back(entry);
  }
  return out;
}

}  // namespace quinda::security
