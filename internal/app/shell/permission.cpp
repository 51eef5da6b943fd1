// The local permission check: a login's policy must allow an operation's risk
// class before anything is sent.
#include "internal/app/app.hpp"
#include "internal/clierr/error.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::app {

Status App::authorize(const config::Profile& login, std::string_view risk_class) const {
  Status allowed = policy::Authorize(login.Policy, risk_class);
  if (allowed) return {};
  return clierr::Fail(clierr::Wrap(
      "local_policy_denied",
      "This login's local " + allowed.error().Message() +
          ". Run quinda auth list to see saved permissions, then quinda auth switch NAME to "
          "choose another login. Bitbucket access is checked separately.",
      4, allowed.error()));
}

}  // namespace quinda::app
