#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

std::string denied(const std::string& middle) {
  return "This login's local " + middle +
         ". Run quinda auth list to see saved permissions, then quinda auth switch NAME to "
         "choose another login. Bitbucket access is checked separately.";
}

TEST(Authorize, PolicyAgainstRiskClass) {
  struct Case {
    std::string policy;
    std::string risk;
    std::string middle;  // empty: allowed
  };
  const Case cases[] = {
      {"read-only", "read", ""},
      {"read-only", "collaborative-write",
       "profile policy \"read-only\" does not allow collaborative-write operations"},
      {"review-write", "collaborative-write", ""},
      {"review-write", "operational",
       "profile policy \"review-write\" does not allow operational operations"},
      {"automation", "operational", ""},
      {"automation", "destructive",
       "profile policy \"automation\" does not allow destructive operations"},
      {"admin", "destructive", ""},
      {"admin", "credential-admin", ""},
      {"admin", "unsupported-auth",
       "operation requires Forge or Connect app runtime authentication"},
      {"admin", "unclassified", "operation is fail-closed pending risk review"},
      {"admin", "", "operation is fail-closed pending risk review"},
      {"root", "read", "profile policy \"root\" does not allow read operations"},
      {"Admin", "read", "profile policy \"Admin\" does not allow read operations"},
  };
  App app;
  for (const Case& c : cases) {
    config::Profile login;
    login.Policy = c.policy;
    Failure want =
        c.middle.empty() ? Failure{} : Failure{"local_policy_denied", denied(c.middle), 4};
    EXPECT_EQ(FailureOf(app.authorize(login, c.risk)), want) << c.policy << " " << c.risk;
  }
}

}  // namespace
}  // namespace quinda::app
