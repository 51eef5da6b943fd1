// Checks of the test bed itself: the pieces other tests lean on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpx/client.hpp"
#include "tests/testbed/fake_bitbucket.hpp"
#include "tests/testbed/runner.hpp"

namespace quinda::testbed {
namespace {

using ::testing::HasSubstr;

class FakeTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running with null pointers. The client is
  // given the fake's CA file and no proxy, since Get addresses the loopback origin directly.
  void SetUp() override {
    auto f = FakeBitbucket::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    client_ = std::make_unique<httpx::Client>(
        httpx::ClientOptions{httpx::FixedEnvironment({{"SSL_CERT_FILE", fake_->CaFile()}})});
  }
  Result<httpx::Response> Get(const std::string& target) {
    httpx::Request r;
    r.url = fake_->LoopbackOrigin() + target;
    return client_->Do(Context::Background(), r);
  }
  std::unique_ptr<FakeBitbucket> fake_;
  std::unique_ptr<httpx::Client> client_;
};

// Three values over two pages: size stays 3 on both, and page 1 links to page 2 with pagelen and q
// kept. Page 2 is the last, so it has no next link, and page 3 gives 404.
TEST_F(FakeTest, PaginationLinksAreAbsoluteAndKeepOtherParameters) {
  fake_->AddRoute(PaginatedRoute("/2.0/repositories/w", {{"1", "2"}, {"3"}}));
  auto first = Get("/2.0/repositories/w?pagelen=2&q=x");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->body,
            R"({"pagelen":2,"size":3,"page":1,"values":[1,2],)"
            R"("next":"https://api.bitbucket.org/2.0/repositories/w?pagelen=2&q=x&page=2"})");
  auto second = Get("/2.0/repositories/w?pagelen=2&q=x&page=2");
  ASSERT_TRUE(second);
  // The last page is shorter; its page size is still the one asked for.
  EXPECT_EQ(second->body, R"({"pagelen":2,"size":3,"page":2,"values":[3]})");
  auto beyond = Get("/2.0/repositories/w?page=3");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 404);
}

// Both routes match /2.0/xy. The first has a single use, so the second request falls through to
// the 200 route. The unmatched request is logged as well, which makes three entries numbered from
// 1.
TEST_F(FakeTest, RoutesAnswerInOrderAndRunOutOfUses) {
  Route once = JsonRoute("GET", "/2.0/x*", 503, "{}");
  once.times = 1;
  fake_->AddRoute(once);
  fake_->AddRoute(JsonRoute("GET", "/2.0/x*", 200, "{}"));
  EXPECT_EQ(Get("/2.0/xy")->status, 503);
  EXPECT_EQ(Get("/2.0/xy")->status, 200);
  EXPECT_EQ(Get("/2.0/other")->status, 404);
  ASSERT_EQ(fake_->Unmatched().size(), 1u);
  EXPECT_EQ(fake_->Unmatched()[0].path, "/2.0/other");
  auto log = fake_->Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].seq, 1);
  EXPECT_EQ(log[2].seq, 3);
}

TEST(RunnerTest, PassesOnlyTheGivenEnvironmentAndStandardInput) {
  RunSpec spec;
  spec.program = "/bin/sh";
  // cat returns only at end of input, so reaching exit 7 also shows that standard input was
  // closed. The empty second bracket shows that the caller's HOME did not leak in.
  spec.args = {"-c", "cat; echo \"[$ONLY][$HOME]\"; echo err >&2; exit 7"};
  spec.env = {{"ONLY", "yes"}};
  spec.stdin_data = "input\n";
  RunResult r = RunProgram(spec);
  EXPECT_EQ(r.spawn_error, "");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "input\n[yes][]\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

// sleep writes nothing but holds the output streams open, so the poll loop runs into the deadline.
// The kill goes to the whole group, which covers a sleep that the shell started as its own child.
TEST(RunnerTest, KillsAProgramThatRunsTooLong) {
  RunSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 30"};
  spec.timeout = std::chrono::milliseconds(200);
  RunResult r = RunProgram(spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

// execve fails in the child, and its errno comes back through the status pipe to become the
// message text.
TEST(RunnerTest, ReportsAProgramThatCannotStart) {
  RunSpec spec;
  spec.program = "/nonexistent/program";
  RunResult r = RunProgram(spec);
  EXPECT_THAT(r.spawn_error, HasSubstr("No such file"));
}

}  // namespace
}  // namespace quinda::testbed
