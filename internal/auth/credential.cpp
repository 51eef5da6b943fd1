/*
 * Signs requests with a credential and clears the secrets it holds. Apply chooses the scheme from
 * Type alone and checks the members that scheme needs before it touches the headers.
 */
#include "internal/auth/credential.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/base64.hpp"
#include "internal/json/quote.hpp"

namespace quinda::auth {

Status Credential::Apply(httpx::Request& request) const {
  if (Type == kTypeAPIToken) {
    if (Username.empty() || AccessToken.empty()) {
      return Fail("incomplete API token credential");
    }
    std::string pair;
    // Sized up front so the appends never reallocate and leave part of the token in a freed
    // buffer.
    pair.reserve(Username.size() + 1 + AccessToken.size());
    // User "ab" with token "c" gives "ab:c", sent as "Basic YWI6Yw==".
    pair.append(Username).append(":").append(AccessToken);
    std::string value = "Basic " + base64::StdEncode(pair);
    std::fill(pair.begin(), pair.end(), '\0');
    request.headers.Set("Authorization", std::move(value));
    return {};
  }
  if (Type == kTypeAccessToken || Type == kTypeOAuth) {
    if (AccessToken.empty()) return Fail("missing bearer token");
    request.headers.Set("Authorization", "Bearer " + AccessToken);
    return {};
  }
  return Fail(fmt::format("unsupported credential type {}", json::Quote(Type)));
}

namespace {
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}
}  // namespace

void WipeSecrets(Credential& c) {
  // A new secret member must be added to this list too, or it survives the wipe.
  for (std::string* s :
       {&c.AccessToken, &c.RefreshToken, &c.ClientSecret, &c.ProfileProofPrivateKey,
        &c.HPKERecoveryPrivateKey, &c.AdmissionTicket, &c.AdmissionCredential, &c.GrantTicket}) {
    wipe(*s);
  }
}

}  // namespace quinda::auth
