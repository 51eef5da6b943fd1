/*
 * Tests the login callback at two levels. The CallbackHandler tests pass hand-built requests
 * straight to the handler, with no socket, and read the outcome from the shared used flag and
 * result slot. The CallbackServerTest fixture puts the same handler behind a real server on a free
 * port and sends raw bytes, which also covers head limits and shutdown. A handler takes one
 * callback in its life: refusals (400) leave it waiting, a code (200) or a denial (401) uses it
 * up, and later requests get 410. The last test binds the fixed port itself.
 */
#include "internal/auth/oauth_callback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/oauth_testing.hpp"

namespace quinda::auth {
namespace {

using testing::CallbackGet;
using ::testing::HasSubstr;
using testing::RawHTTP;
using namespace std::chrono_literals;

// 44 characters of letters, digits and a hyphen, so it goes into a query without escaping. It must
// stay longer than 42: the state cases cut it with substr(0, 42), which would otherwise give back
// the right state.
const std::string kState = "S7a7e-0123456789abcdefghijklmnopqrstuvwxyzAB";

// Members are initialised in the order they are declared, so handler must come last: it takes used
// and results. The test keeps its own references to both and so sees what the handler did. Each
// test needs a fresh fixture, as the handler accepts a single callback.
struct HandlerFixture {
  std::shared_ptr<std::atomic<bool>> used = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OneSlot<oauthCallbackResult>> results =
      std::make_shared<OneSlot<oauthCallbackResult>>();
  CallbackHandler handler = newOAuthCallbackHandler(used, kState, results);
};

// Fills in everything but the target with values the handler accepts; the length list stays empty
// and both flags false, as for a GET without a body. On an unused handler, a refusal is therefore
// down to the target.
CallbackRequest Get(std::string target) {
  CallbackRequest r;
  r.peer = "127.0.0.1:50000";
  r.method = "GET";
  r.target = std::move(target);
  r.hosts = {"127.0.0.1:53682"};
  return r;
}

std::string Ok(std::string extra = "") {
  return "/callback?state=" + kState + "&code=c0de" + extra;
}

TEST(CallbackHandler, RefusesEveryMalformedCallbackAndKeepsWaiting) {
  struct Case {
    const char* name;
    CallbackRequest request;
  };
  // Each use changes one thing in a copy of a request that would be accepted, so the 400 can only
  // come from that change.
  auto with = [](auto change) {
    CallbackRequest r = Get(Ok());
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"peer 127.0.0.2", with([](auto& r) { r.peer = "127.0.0.2:50000"; })},
      {"peer without port", with([](auto& r) { r.peer = "127.0.0.1"; })},
      {"peer ::1", with([](auto& r) { r.peer = "[::1]:50000"; })},
      {"POST", with([](auto& r) { r.method = "POST"; })},
      {"HEAD", with([](auto& r) { r.method = "HEAD"; })},
      {"Host localhost", with([](auto& r) { r.hosts = {"localhost:53682"}; })},
      {"Host without port", with([](auto& r) { r.hosts = {"127.0.0.1"}; })},
      {"no Host", with([](auto& r) { r.hosts = {}; })},
      {"two Host", with([](auto& r) {
         r.hosts = {"127.0.0.1:53682", "127.0.0.1:53682"};
       })},
      {"trailing slash", Get("/callback/?state=" + kState + "&code=c")},
      {"other path", Get("/other?state=" + kState + "&code=c")},
      {"escaped path", Get("/%63allback?state=" + kState + "&code=c")},
      {"absolute form", Get("http://127.0.0.1:53682" + Ok())},
      {"fragment", Get(Ok("#frag"))},
      {"body length", with([](auto& r) { r.content_lengths = {"5"}; })},
      {"bad body length", with([](auto& r) { r.content_lengths = {"x"}; })},
      {"two body lengths", with([](auto& r) {
         // Two zeros are refused although a single "0" is accepted at the end of this test: the
         // count matters, not just the value.
         r.content_lengths = {"0", "0"};
       })},
      {"transfer coding", with([](auto& r) { r.transfer_coding = true; })},
      {"a body byte", with([](auto& r) { r.body_byte = true; })},
      {"no query", Get("/callback")},
      {"extra parameter", Get(Ok("&scope=account"))},
      {"repeated state", Get(Ok("&state=" + kState))},
      {"empty code", Get("/callback?state=" + kState + "&code=")},
      {"query over 8 KiB", Get(Ok("&error_description=" + std::string(8200, 'x')))},
      {"wrong state", Get("/callback?state=" + kState.substr(0, 42) + "C&code=c")},
      {"shorter state", Get("/callback?state=" + kState.substr(0, 42) + "&code=c")},
      {"no state", Get("/callback?code=c")},
      {"code and error", Get(Ok("&error=access_denied"))},
      {"neither code nor error", Get("/callback?state=" + kState)},
      {"code with description", Get(Ok("&error_description=x"))},
  };
  // One handler serves all the cases. If one of them were taken as a callback, the cases behind it
  // would get 410 instead of 400.
  HandlerFixture f;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CallbackResponse r = f.handler(tc.request);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid OAuth callback\n");
    EXPECT_EQ(r.headers, callbackSecurityHeaders());
    EXPECT_FALSE(f.used->load());
  }
  EXPECT_FALSE(f.results->Take());
  // The login still takes the right callback afterwards.
  CallbackRequest zero = Get(Ok());
  zero.content_lengths = {"0"};
  EXPECT_EQ(f.handler(zero).status, 200);
}

TEST(CallbackHandler, AcceptsOneCodeThenAnswersGone) {
  HandlerFixture f;
  CallbackResponse r = f.handler(Get(Ok()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Quinda authorization received. You can close this window.\n");
  EXPECT_EQ(r.headers, callbackSecurityHeaders());
  auto result = f.results->Take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, "c0de");
  EXPECT_FALSE(result->err);
  // The second request would be a 400 on a fresh handler. Its 410 shows that the used flag is
  // looked at before the request is checked.
  for (const auto& again : {Get(Ok()), Get("/nonsense")}) {
    CallbackResponse gone = f.handler(again);
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.body, "OAuth callback already used\n");
    EXPECT_EQ(gone.headers, callbackSecurityHeaders());
  }
  EXPECT_FALSE(f.results->Take());
}

TEST(CallbackHandler, DenialEndsTheLoginWithoutRepeatingTheProvidersText) {
  HandlerFixture f;
  CallbackResponse r = f.handler(
      Get("/callback?state=" + kState + "&error=access_denied&error_description=The+user+said+no"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Quinda authorization was not granted. You can close this window.\n");
  auto result = f.results->Take();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->code.empty());
  ASSERT_TRUE(result->err);
  EXPECT_EQ(result->err.Message(), "OAuth authorization was not granted");
  // A denial uses up the callback just as a code does: the right code afterwards is too late.
  EXPECT_EQ(f.handler(Get(Ok())).status, 410);
}

TEST(CallbackHandler, ConcurrentCallbacksHaveExactlyOneWinner) {
  HandlerFixture f;
  std::atomic<int> ok{0}, gone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // gone counts every status other than 200, so the two counters add up to 16 and the test
      // demands a split of 1 and 15.
      int s = f.handler(Get(Ok())).status;
      (s == 200 ? ok : gone)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(gone.load(), 15);
}

// The server on an ephemeral port: the handler checks only the Host header's
// text, so every real request below names the fixed callback address.
class CallbackServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port. A fatal failure here makes GoogleTest skip the test
  // body, so the tests can use server_ without checking it.
  void SetUp() override {
    auto s = CallbackServer::Listen(0);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    CallbackServerLimits limits;
    // Shortened from 5 seconds so that the test with an unfinished head ends quickly; the time
    // bound in the shutdown test depends on this value too.
    limits.header_read = 300ms;
    server_->Start(
        newOAuthCallbackHandler(used_, kState, results_), [this](Error e) { failures_.Put(e); },
        limits);
  }
  testing::RawAnswer Send(const std::string& request, const std::string& source = "") {
    return RawHTTP(server_->Port(), request, source);
  }

  std::shared_ptr<std::atomic<bool>> used_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OneSlot<oauthCallbackResult>> results_ =
      std::make_shared<OneSlot<oauthCallbackResult>>();
  OneSlot<Error> failures_;
  // Declared last and so destroyed first: its failure callback writes to failures_, which must
  // still exist then.
  std::unique_ptr<CallbackServer> server_;
};

TEST_F(CallbackServerTest, RealRequestsAreRefusedUntilTheRightOneArrives) {
  struct Case {
    const char* name;
    std::string request;
    std::string source;
  };
  std::vector<Case> cases = {
      {"wrong Host", CallbackGet(Ok(), "localhost:53682"), ""},
      {"trailing slash", CallbackGet("/callback/?state=" + kState + "&code=c"), ""},
      {"POST", "POST " + Ok() + " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"HEAD", "HEAD " + Ok() + " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n\r\n", ""},
      {"extra parameter", CallbackGet(Ok("&scope=x")), ""},
      {"repeated parameter", CallbackGet(Ok("&code=again")), ""},
      {"wrong state", CallbackGet("/callback?state=nope&code=c"), ""},
      {"body announced",
       "GET " + Ok() + " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nContent-Length: 3\r\n\r\nabc", ""},
      {"unannounced body", CallbackGet(Ok()) + "x", ""},
      {"chunked",
       "GET " + Ok() +
           " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       ""},
      {"two Host headers",
       "GET " + Ok() + " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nHost: 127.0.0.1:53682\r\n\r\n", ""},
      {"malformed request line", "GET " + Ok() + "\r\nHost: 127.0.0.1:53682\r\n\r\n", ""},
      {"from 127.0.0.2", CallbackGet(Ok()), "127.0.0.2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto answer = Send(tc.request, tc.source);
    ASSERT_TRUE(answer.connected);
    EXPECT_EQ(answer.Status(), 400) << answer.bytes;
    EXPECT_EQ(answer.Body(), "invalid OAuth callback\n");
    EXPECT_EQ(answer.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(answer.Header("Content-Security-Policy"),
              "default-src 'none'; frame-ancestors 'none'");
    EXPECT_EQ(answer.Header("Cache-Control"), "no-store");
  }
  EXPECT_FALSE(results_->Take());

  auto ok = Send(CallbackGet(Ok()));
  EXPECT_EQ(ok.Status(), 200) << ok.bytes;
  EXPECT_EQ(ok.Body(), "Quinda authorization received. You can close this window.\n");
  EXPECT_EQ(ok.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(ok.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.Header("Pragma"), "no-cache");
  auto result = results_->Take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, "c0de");

  // The second request has a wrong path and a wrong Host, yet it gets 410 and not 400, as in the
  // handler test.
  for (const auto& again : {CallbackGet(Ok()), CallbackGet("/callback/", "x")}) {
    auto gone = Send(again);
    EXPECT_EQ(gone.Status(), 410);
    EXPECT_EQ(gone.Body(), "OAuth callback already used\n");
  }
}

TEST_F(CallbackServerTest, DenialIsAnsweredUnauthorized) {
  auto answer = Send(CallbackGet("/callback?state=" + kState + "&error=access_denied"));
  EXPECT_EQ(answer.Status(), 401);
  EXPECT_EQ(answer.Body(), "Quinda authorization was not granted. You can close this window.\n");
  auto result = results_->Take();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->err);
}

TEST_F(CallbackServerTest, OversizedHeadIsRefusedAndSlowHeadIsDropped) {
  // The padding alone, 17000 bytes, is over max_header_bytes (16384), so this head cannot fit.
  std::string big = "GET " + Ok() +
                    " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nX-Pad: " + std::string(17000, 'p') +
                    "\r\n\r\n";
  auto answer = Send(big);
  EXPECT_EQ(answer.Status(), 431);

  auto start = std::chrono::steady_clock::now();
  auto slow = Send("GET " + Ok() + " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n");  // head never ends
  EXPECT_TRUE(slow.connected);
  // A head that runs out of time gets no answer at all, only a closed connection.
  EXPECT_EQ(slow.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Neither counted as a callback.
  EXPECT_FALSE(used_->load());
}

TEST_F(CallbackServerTest, ShutdownEndsConnectionsThatAreStillWaiting) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // connect returns once the kernel has finished the handshake; the pause gives the server time to
  // accept the connection and start waiting for its request.
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  server_->Shutdown();
  // The bound has to stay under what is left of the 300 ms head limit, about 280 ms after the
  // pause. Otherwise the test would also pass if Shutdown just waited for that limit to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  close(fd);
  // Any outcome but a 200 passes, a refused connection included.
  EXPECT_FALSE(Send(CallbackGet(Ok())).Status() == 200);
  // Stopping on request is not a failure, so on_failure must not have been called.
  EXPECT_FALSE(failures_.Take());
}

TEST(CallbackServerPort, SecondListenerOnTheSamePortIsRefused) {
  testing::CallbackPortLock lock;
  // first stays in scope to the end, so the port is still held when the second Listen tries it.
  auto first = CallbackServer::Listen(kCallbackPort);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = CallbackServer::Listen(kCallbackPort);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), HasSubstr("127.0.0.1:53682"));
}

}  // namespace
}  // namespace quinda::auth
