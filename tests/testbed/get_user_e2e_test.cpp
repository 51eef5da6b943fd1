// Runs a built program black-box against the fake Bitbucket through the proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testbed/testbed.hpp"

namespace quinda::testbed {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own bed, so routes and recorded requests never carry over between tests. A
// failed ASSERT in SetUp skips the test body, which is why tests use bed_ without a null check.
class GetUserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bed = TestBed::Start();
    ASSERT_TRUE(bed) << bed.error().Message();
    bed_ = std::move(*bed);
  }
  std::unique_ptr<TestBed> bed_;
};

TEST_F(GetUserEndToEnd, ReachesTheFakeThroughTheProxy) {
  bed_->Fake().AddRoute(JsonRoute("GET", "/2.0/user", 200, R"({"username":"ada"})"));
  // The program strips trailing newlines from standard input, so the header checked below ends in
  // tok-123.
  RunResult r = bed_->Run(QUINDA_TESTBED_GET_USER, {"--token-from-stdin"}, {}, "tok-123\n");
  ASSERT_EQ(r.spawn_error, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "HTTP 200\n{\"username\":\"ada\"}");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(bed_->Proxy().Targets(), ElementsAre("api.bitbucket.org:443"));
  auto reqs = bed_->Fake().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/2.0/user");
  EXPECT_EQ(reqs[0].sni, "api.bitbucket.org");
  EXPECT_EQ(reqs[0].Host(), "api.bitbucket.org");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
}

TEST_F(GetUserEndToEnd, WithoutTheTestCaTheFakeIsNotTrusted) {
  RunResult r = bed_->Run(QUINDA_TESTBED_GET_USER, {}, {{"SSL_CERT_FILE", std::nullopt}});
  // The handshake fails before any HTTP bytes go out: the program exits 3 (nothing sent) and the
  // fake records no request.
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("error: GET https://api.bitbucket.org/2.0/user"));
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

TEST_F(GetUserEndToEnd, ALostAnswerIsReportedAsMaybeSent) {
  Route r = JsonRoute("GET", "/2.0/user", 200, "{}");
  // The fake reads the request and closes unanswered, so the client cannot rule out that it took
  // effect: exit code 4, not 3.
  r.reply.drop = Drop::kCloseAfterRequest;
  bed_->Fake().AddRoute(r);
  RunResult run = bed_->Run(QUINDA_TESTBED_GET_USER, {});
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  // A lower bound, so a repeated GET would also pass.
  EXPECT_GE(bed_->Fake().Requests().size(), 1u);
}

}  // namespace
}  // namespace quinda::testbed
