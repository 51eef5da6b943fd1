/*
 * Builds a Bitbucket client whose requests end in a FakeSender instead of the network, each signed
 * by a credential that sets the same token whatever type name it reports.
 */
#include "tests/support/client.hpp"

namespace quinda::testsupport {

Status BearerCredential::Apply(httpx::Request& request) const {
  request.headers.Set("Authorization", "Bearer test-token");
  return {};
}

std::shared_ptr<bitbucket::Client> ClientOver(FakeSender& fake, std::string credential_type,
                                              Sleeper* sleeper) {
  bitbucket::ClientOptions options;
  options.send = fake.Sender();
  options.sleeper = sleeper;
  return bitbucket::Client::New("test", std::make_shared<BearerCredential>(credential_type),
                                options);
}

}  // namespace quinda::testsupport
