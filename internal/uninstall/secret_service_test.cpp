// The keychain tool over a real Secret Service: run inside
// scripts/with-secret-service (ctest label "secret-service"); skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/auth/keyring_layer.hpp"
#include "internal/uninstall/keychain.hpp"

namespace quinda::uninstall {
namespace {

bool privateSecretService() {
  const char* in = std::getenv("QUINDA_IN_SECRET_SERVICE");
  return in != nullptr && std::string(in) == "1";
}

TEST(KeyringCredentials, InspectionAndRemovalThroughTheSecretService) {
  // The test stores and deletes items under the program's own service name, so outside the private
  // session it has to stop before the first Store.
  if (!privateSecretService()) GTEST_SKIP() << "needs scripts/with-secret-service";
  Context ctx = Context::Background();
  ASSERT_TRUE(auth::keyring::Store("quinda", "profile:work", "one"));
  ASSERT_TRUE(auth::keyring::Store("quinda", "secret:deploy", "two"));
  // The same account name under another service: a removal that matched by account alone would
  // take this item too and fail the check below.
  ASSERT_TRUE(auth::keyring::Store("another-program", "profile:work", "kept"));

  auto list = configuredKeychains(ctx, runSecurity);
  ASSERT_TRUE(list) << list.error().Message();
  const std::string login = std::string(std::getenv("XDG_DATA_HOME")) + "/keyrings/login.keyring";
  EXPECT_EQ(*list, std::vector<std::string>{login});

  CredentialResult before = InspectKeychains(ctx);
  ASSERT_TRUE(before.complete) << before.reason;
  // This ends the test on a mismatch, because stores[0] is read next.
  ASSERT_EQ(before.stores.size(), 1u);
  EXPECT_EQ(before.stores[0], (CredentialStore{login, "present", "namespace_present"}));

  ASSERT_TRUE(RemoveCredentials(ctx, before.stores));
  CredentialResult after = InspectKeychains(ctx);
  ASSERT_TRUE(after.complete) << after.reason;
  EXPECT_EQ(after.stores[0].state, "absent");
  EXPECT_EQ(*auth::keyring::Find("another-program", "profile:work"), "kept");
  EXPECT_FALSE(auth::keyring::Find("quinda", "profile:work"));

  // A path that is no keychain must not give the not-found exit, or a keychain that could not be
  // searched would pass for one without items.
  toolRun odd = runSecurity(ctx, {"find-generic-password", "-s", "quinda", "/not/a/keychain"});
  EXPECT_NE(odd.exit, 0);
  EXPECT_NE(odd.exit, kNotFoundExit);
}

}  // namespace
}  // namespace quinda::uninstall
