// A Bitbucket client over the fake sender, signed with a fixed bearer token.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/credential.hpp"
#include "tests/support/fake_sender.hpp"

namespace quinda::testsupport {

// Signs with "Authorization: Bearer test-token" and reports the given type.
class BearerCredential final : public bitbucket::Credential {
 public:
  explicit BearerCredential(std::string type = bitbucket::kCredentialAccessToken)
      : type_(std::move(type)) {}
  std::string Type() const override { return type_; }
  Status Apply(httpx::Request& request) const override;

 private:
  std::string type_;
};

// A client whose exchanges go to fake; sleeper (when given) takes the waits
// between attempts. The fake must outlive the client.
std::shared_ptr<bitbucket::Client> ClientOver(FakeSender& fake,
                                              std::string credential_type = "oauth",
                                              Sleeper* sleeper = nullptr);

}  // namespace quinda::testsupport
