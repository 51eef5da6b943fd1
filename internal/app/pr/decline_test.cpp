/*
 * Runs `pr decline` through the harness against a scripted Bitbucket answer. One test walks
 * through a run without --yes, a confirmed run and a run under a narrower policy, in that order,
 * sharing one harness.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pr/testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using ::testing::HasSubstr;
using testing::kPR;
using testsupport::JSONAnswer;

// The pull request as Bitbucket answers a decline.
std::string declinedPR() {
  std::string pr = testing::PullRequestJSON();
  // This text must occur in the fixture exactly as written: if find returned npos, replace would
  // throw std::out_of_range.
  const std::string open = R"("state":"OPEN")";
  return pr.replace(pr.find(open), open.size(), R"("state":"DECLINED")");
}

class DeclineTest : public ::testing::Test {
 protected:
  std::string At(const std::string& member) const { return h_.DataMember(member); }
  testing::prHarness h_;
};

TEST_F(DeclineTest, ConfirmsThenPostsAnEmptyObject) {
  EXPECT_EQ(FailureOf(h_.RunJSON({"pr", "decline", "42"})),
            (Failure{"confirmation_required",
                     "decline pull request 42 requires --yes in noninteractive use", 9}));
  // The refused run must not have reached the server at all, which also makes the decline request
  // number 0 below.
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
  h_.bitbucket.On("POST", kPR + "/decline", JSONAnswer(declinedPR()));
  ASSERT_TRUE(h_.RunJSON({"pr", "decline", "42", "--yes"}));
  EXPECT_EQ(h_.bitbucket.Requests()[0].body, "{}");
  EXPECT_EQ(At("outcome"), R"("confirmed")");
  EXPECT_THAT(At("pull_request"), HasSubstr(R"("state":"DECLINED")"));
  // The policy is narrowed after the successful run, to show that --yes does not override a
  // denial.
  h_.sessions.policy = "review-write";
  EXPECT_EQ(FailureOf(h_.RunJSON({"pr", "decline", "42", "--yes"})).code, "local_policy_denied");
}

}  // namespace
}  // namespace quinda::app
