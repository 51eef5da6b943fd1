/*
 * Runs redirect-following reads and standalone downloads against a fake server and checks both the
 * outcome and the requests that reached it. A read test registers routes on fake_, sends a Request
 * through Read, then compares the Response or error record with what APIRequests and
 * StorageRequests saw. The download tests call Download directly through Fetch, with
 * StorageStandIn supplying a resolver and address policy that let loopback play a public host, and
 * dns_ giving names other addresses. Two table-like tests cover the pure helpers for redirect
 * paths and retry decisions. Routes must be registered before the call, and the request log keeps
 * growing within a test.
 */
#include "internal/bitbucket/download.hpp"

#include "internal/bitbucket/testing.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::bitbucket {
namespace {

using testbed::JsonRoute;
using testbed::RedirectRoute;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testing;

constexpr const char* kAPI = "https://api.bitbucket.org";
constexpr const char* kRepo = "/2.0/repositories/acme/web";
constexpr const char* kDownload = "/2.0/repositories/acme/web/downloads/build.zip";
constexpr const char* kBlob = "https://storage.example.com/blob/1?sig=abc";

// Builds a route on the storage host. With the default for times one route goes on answering,
// which the test with three tries of the same 503 relies on.
testbed::Route Storage(std::string path, testbed::Reply reply, int times = -1) {
  testbed::Route r;
  r.path = std::move(path);
  r.host = testbed::kStorageHost;
  r.reply = std::move(reply);
  r.times = times;
  return r;
}

testbed::Reply Plain(int status, std::string body, testbed::Fields headers = {}) {
  testbed::Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Answers with an empty body and the given Location, which may be relative, as "/b", or a full URL
// on another host.
testbed::Reply MovedTo(std::string location, int status = 302) {
  return Plain(status, "", {{"Location", std::move(location)}});
}

std::string Path(const std::string& rest) {
  return std::string(kRepo) + rest;
}

// Gives each test a signed client and a context. Tests pass through Read unless they need another
// client, as the pinned-repository test does.
class ReadWithRedirectsTest : public FakeAPITest {
 protected:
  void SetUp() override {
    FakeAPITest::SetUp();
    // The token serves as a marker: API requests must show "Bearer api-secret", and a request to
    // the storage host must have no Authorization header at all.
    client_ = MakeClient(Bearer("api-secret"));
  }
  // Sets just the method and path, so a test states the one setting it is about, such as
  // FollowDownload, Mutation or AllowedStatus.
  Request Get(std::string path) {
    Request r;
    r.Method = "GET";
    r.Path = std::move(path);
    return r;
  }
  Result<Response> Read(const Request& r) { return client_->ReadWithRedirects(ctx_, r); }

  std::shared_ptr<Client> client_;
  // A member rather than a local, so that a test can put a cancellable context here before it
  // calls Read.
  Context ctx_ = Context::Background();
};

// Three redirects with different statuses (301 and 307 among them) end in a 200, which makes four
// requests and is the longest chain a read accepts. The credential has to be on every one of them,
// since each hop is sent as an API request of its own.
TEST_F(ReadWithRedirectsTest, SameOriginRedirectsAreFollowedAsSignedRequests) {
  fake_->AddRoute(
      RedirectRoute("GET", Path("/pullrequests/7/diff"), kAPI + Path("/diff/abc%0Ddef?context=3")));
  fake_->AddRoute(
      RedirectRoute("GET", Path("/diff/abc..def"), kAPI + Path("/patch/abc..def"), 301));
  fake_->AddRoute(
      RedirectRoute("GET", Path("/patch/abc..def"), kAPI + Path("/diffstat/abc..def"), 307));
  fake_->AddRoute(JsonRoute("GET", Path("/diffstat/abc..def"), 200, R"({"values":[]})"));
  auto r = Read(Get(Path("/pullrequests/7/diff")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  auto seen = APIRequests();
  ASSERT_EQ(seen.size(), 4u);
  // The carriage return Bitbucket writes for a commit range becomes "..".
  EXPECT_EQ(seen[1].target, Path("/diff/abc..def?context=3"));
  for (const auto& req : seen) EXPECT_EQ(req.Header("Authorization"), "Bearer api-secret");
}

// A 304 lies in the redirect range but brings no Location here. Listing it in AllowedStatus makes
// it the final answer, so the read neither looks for a destination nor sends a second request.
TEST_F(ReadWithRedirectsTest, AnAcceptedNotModifiedIsTheAnswer) {
  fake_->AddRoute(JsonRoute("GET", Path("/pipelines/x/steps/y/log"), 304, ""));
  Request r = Get(Path("/pipelines/x/steps/y/log"));
  r.AllowedStatus = {304};
  auto got = Read(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, 304);
  EXPECT_EQ(APIRequests().size(), 1u);
}

// The redirects to b, c and d are followed. The one that d answers with is the fourth, so the read
// stops after four requests and "/diff/e" is not asked for, although no route exists that would
// show it.
TEST_F(ReadWithRedirectsTest, FourthSameOriginRedirectExceedsTheLimit) {
  fake_->AddRoute(RedirectRoute("GET", Path("/diff/a"), kAPI + Path("/diff/b")));
  fake_->AddRoute(RedirectRoute("GET", Path("/diff/b"), kAPI + Path("/diff/c")));
  fake_->AddRoute(RedirectRoute("GET", Path("/diff/c"), kAPI + Path("/diff/d")));
  fake_->AddRoute(RedirectRoute("GET", Path("/diff/d"), kAPI + Path("/diff/e")));
  auto rec = RecordOf(Read(Get(Path("/diff/a"))));
  EXPECT_EQ(rec.Code, "read_redirect_limit");
  EXPECT_EQ(rec.Message, "read exceeded the redirect limit");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_EQ(APIRequests().size(), 4u);
}

// Destinations are compared with earlier Locations, not with the path the read began at. The
// requests are a, b and a again; the second redirect to b is the first repeat, hence three
// requests. That third redirect is still within the limit, so the error is the cycle and not the
// limit.
TEST_F(ReadWithRedirectsTest, RepeatedLocationIsACycle) {
  fake_->AddRoute(RedirectRoute("GET", Path("/diff/a"), kAPI + Path("/diff/b")));
  fake_->AddRoute(RedirectRoute("GET", Path("/diff/b"), kAPI + Path("/diff/a")));
  auto rec = RecordOf(Read(Get(Path("/diff/a"))));
  EXPECT_EQ(rec.Code, "read_redirect_cycle");
  EXPECT_EQ(rec.Message, "read redirect repeated a destination");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_EQ(APIRequests().size(), 3u);
}

TEST_F(ReadWithRedirectsTest, RedirectWithoutLocationIsInvalid) {
  fake_->AddRoute(Answer("GET", Path("/diff/a"), Plain(302, "")));
  auto rec = RecordOf(Read(Get(Path("/diff/a"))));
  EXPECT_EQ(rec.Code, "read_redirect_invalid");
  EXPECT_EQ(rec.Message, "read redirect omitted Location");
  EXPECT_EQ(rec.ExitCode, 7);
}

// The Locations are, in order, another host, a relative path, plain http, two carriage returns, a
// carriage return outside the commit-range paths, and the default port written out. Even the last
// is refused, because the origin must match as text and not just in meaning.
TEST_F(ReadWithRedirectsTest, OffOriginRedirectsAreRefusedWithoutFollowDownload) {
  for (std::string location :
       {std::string(kBlob), Path("/diff/b"), std::string("http://api.bitbucket.org") + kRepo,
        kAPI + Path("/diff/a%0Db%0Dc"), kAPI + Path("/src/a%0Db"),
        std::string("https://api.bitbucket.org:443") + kRepo}) {
    // Every round answers the same path with a different Location, so the route of the round
    // before has to go first.
    fake_->ClearRoutes();
    fake_->AddRoute(RedirectRoute("GET", Path("/diff/a"), location));
    auto rec = RecordOf(Read(Get(Path("/diff/a"))));
    EXPECT_EQ(rec.Code, "unsafe_read_redirect") << location;
    EXPECT_EQ(rec.Message, "read redirect left the authenticated API origin");
    EXPECT_EQ(rec.ExitCode, 4);
  }
  EXPECT_THAT(StorageRequests(), IsEmpty());
}

// FollowDownload opens the way off the API origin for GET but not for HEAD, which gets a message
// of its own under the same error code.
TEST_F(ReadWithRedirectsTest, OffOriginHeadIsRefusedEvenWithFollowDownload) {
  fake_->AddRoute(RedirectRoute("HEAD", kDownload, kBlob));
  Request r = Get(kDownload);
  // The lower-case spelling still reaches the HEAD route and the HEAD error, so callers need not
  // write the method in capitals.
  r.Method = "head";
  r.FollowDownload = true;
  auto rec = RecordOf(Read(r));
  EXPECT_EQ(rec.Code, "unsafe_read_redirect");
  EXPECT_EQ(rec.Message, "HEAD redirect left the authenticated API origin");
  EXPECT_EQ(rec.ExitCode, 4);
}

// A relative Location is not resolved against the API host. With FollowDownload it goes to the
// download check as it stands, and "/blob/1" has no scheme or host, so the code is
// unsafe_download_redirect instead of the unsafe_read_redirect given without that setting.
TEST_F(ReadWithRedirectsTest, RelativeLocationWithFollowDownloadFailsTheDestinationCheck) {
  fake_->AddRoute(RedirectRoute("GET", kDownload, "/blob/1"));
  Request r = Get(kDownload);
  r.FollowDownload = true;
  auto rec = RecordOf(Read(r));
  EXPECT_EQ(rec.Code, "unsafe_download_redirect");
  EXPECT_EQ(rec.ExitCode, 4);
  EXPECT_THAT(StorageRequests(), IsEmpty());
}

// These preconditions are checked before anything is sent, so the fake server must see no request
// at all.
TEST_F(ReadWithRedirectsTest, OnlyReadsWithoutBodyFollowRedirects) {
  Request post = Get(kDownload);
  post.Method = "POST";
  auto method = RecordOf(Read(post));
  EXPECT_EQ(method.Code, "invalid_method");
  EXPECT_EQ(method.Message, "method: redirect following is supported only for GET or HEAD");
  Request mutation = Get(kDownload);
  mutation.Mutation = true;
  EXPECT_EQ(RecordOf(Read(mutation)).Message,
            "request: redirect following is supported only for read requests without a body");
  // A body is enough for a refusal, even on a GET that is not marked as a mutation.
  Request body = Get(kDownload);
  body.Body = "x";
  EXPECT_EQ(RecordOf(Read(body)).Code, "invalid_request");
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// The signed API request and the download take different routes: the first goes through the proxy
// with the credential, the second straight to storage with the caller's Range. The 206 status,
// Content-Range and four-byte body of the storage answer become the Response.
TEST_F(ReadWithRedirectsTest, OffOriginDownloadGoesDirectWithoutTheCredential) {
  fake_->AddRoute(RedirectRoute("GET", kDownload, kBlob));
  fake_->AddRoute(Storage("/blob/1", Plain(206, "PK\x03\x04", {{"Content-Range", "bytes 0-3/9"}})));
  Request r = Get(kDownload);
  r.FollowDownload = true;
  r.Header.Add("Range", "bytes=0-3");
  auto resp = Read(r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 206);
  EXPECT_EQ(resp->Body, "PK\x03\x04");
  EXPECT_EQ(resp->Header.Get("Content-Range"), "bytes 0-3/9");
  auto fetched = StorageRequests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, "/blob/1?sig=abc");
  EXPECT_EQ(fetched[0].sni, testbed::kStorageHost);
  EXPECT_EQ(fetched[0].Header("Range"), "bytes=0-3");
  // has_value() being false means the header was absent, which is stricter than finding it empty.
  EXPECT_FALSE(fetched[0].Header("Authorization").has_value());
  EXPECT_FALSE(fetched[0].Header("Cookie").has_value());
  EXPECT_FALSE(fetched[0].Header("User-Agent").has_value());
  // The API request went through the proxy; the download did not.
  EXPECT_THAT(proxy_->Targets(), ElementsAre("api.bitbucket.org:443"));
  EXPECT_EQ(APIRequests().at(0).Header("Authorization"), "Bearer api-secret");
}

// The retry covers the download alone. A 503 gives a retryable record, so the same storage URL is
// fetched three times with waits of 100 ms and 200 ms in between, and the record of a failed try
// is returned with its status, trace and body text.
TEST_F(ReadWithRedirectsTest, TransientDownloadErrorsAreTriedThreeTimes) {
  fake_->AddRoute(RedirectRoute("GET", kDownload, kBlob));
  fake_->AddRoute(Storage("/blob/1", Plain(503, "busy", {{"Atl-Traceid", "t-9"}})));
  Request r = Get(kDownload);
  r.FollowDownload = true;
  auto rec = RecordOf(Read(r));
  EXPECT_EQ(rec.Code, "download_http_error");
  EXPECT_EQ(rec.Message, "download returned an error");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_TRUE(rec.Retryable);
  EXPECT_EQ(rec.HTTPStatus, 503);
  EXPECT_EQ(rec.TraceID, "t-9");
  EXPECT_EQ(rec.Upstream->Str(), "busy");
  EXPECT_EQ(StorageRequests().size(), 3u);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(100ms, 200ms));
  EXPECT_EQ(APIRequests().size(), 1u);  // the API redirect is not asked again
}

// A 404 gives a record that is not retryable, so there is one fetch and no wait. The exit code
// follows the status: 5 here, 7 for the 503 above.
TEST_F(ReadWithRedirectsTest, PermanentDownloadErrorFailsAtOnce) {
  fake_->AddRoute(RedirectRoute("GET", kDownload, kBlob));
  fake_->AddRoute(Storage("/blob/1", Plain(404, "no such blob")));
  Request r = Get(kDownload);
  r.FollowDownload = true;
  auto rec = RecordOf(Read(r));
  EXPECT_EQ(rec.Code, "download_http_error");
  EXPECT_EQ(rec.ExitCode, 5);
  EXPECT_FALSE(rec.Retryable);
  EXPECT_EQ(StorageRequests().size(), 1u);
  EXPECT_THAT(sleeper_.Waits(), IsEmpty());
}

// Download reports 416 as an error together with the status and headers. AllowedStatus turns that
// back into a Response, but the body stays empty because Download gives none for an error status.
TEST_F(ReadWithRedirectsTest, AcceptedDownloadStatusIsAResponseWithoutBody) {
  fake_->AddRoute(RedirectRoute("GET", kDownload, kBlob));
  fake_->AddRoute(Storage("/blob/1", Plain(416, "range not satisfiable")));
  Request r = Get(kDownload);
  r.FollowDownload = true;
  r.Header.Add("Range", "bytes=100-");
  r.AllowedStatus = {416};
  auto resp = Read(r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 416);
  EXPECT_EQ(resp->Body, "");
}

// The cancellation arrives during the wait after the first 503. The caller must get the
// cancellation itself and not the 503 record, and no second fetch may start.
TEST_F(ReadWithRedirectsTest, CancellationBetweenDownloadTriesIsReturned) {
  fake_->AddRoute(RedirectRoute("GET", kDownload, kBlob));
  fake_->AddRoute(Storage("/blob/1", Plain(503, "")));
  ctx_ = Context::Background().WithCancel();
  // The copy shares its cancellation with ctx_, so cancelling it inside the callback also cancels
  // the context that Read was given.
  Context ctx = ctx_;
  sleeper_.OnSleep([ctx](const Context&, int) -> Status {
    // The sleep itself reports success, so the read has to notice the cancellation from the
    // context and not from a failed wait.
    ctx.Cancel();
    return {};
  });
  Request r = Get(kDownload);
  r.FollowDownload = true;
  auto resp = Read(r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Canceled()));
  EXPECT_EQ(StorageRequests().size(), 1u);
}

// The Location stays on the API origin, so the origin check alone would let it pass. The pinned
// client also compares the repository of the redirect target, and acme/other is refused before a
// second request is sent.
TEST_F(ReadWithRedirectsTest, PinnedReadCannotBeRedirectedIntoAnotherRepository) {
  fake_->AddRoute(RedirectRoute("GET", Path("/diff/a"),
                                std::string(kAPI) + "/2.0/repositories/acme/other/diff/a"));
  auto pinned = client_->WithRepositoryTarget("acme/web");
  ASSERT_TRUE(pinned);
  Request r = Get(Path("/diff/a"));
  auto rec = RecordOf((*pinned)->ReadWithRedirects(Context::Background(), r));
  EXPECT_EQ(rec.Code, "repository_target_changed");
  EXPECT_EQ(rec.ExitCode, 4);
  EXPECT_EQ(APIRequests().size(), 1u);
}

// The accepted rows keep the query and the escapes as written ("a%20b" stays) and drop the
// fragment. One carriage return becomes "..", so "diff/x%0Dy" gives "diff/x..y". It is refused
// when it occurs twice, under "src", or with no commit on either side; another API version, a host
// in capitals, a backslash and a relative path are refused too.
TEST(ExactOriginReadRedirectPath, Table) {
  struct Case {
    const char* location;
    const char* want;  // nullptr: refused
  };
  for (Case c : {Case{"https://api.bitbucket.org/2.0/user?x=1#frag", "/2.0/user?x=1"},
                 Case{"https://api.bitbucket.org/2.0/repositories/a/b/diff/x%0Dy",
                      "/2.0/repositories/a/b/diff/x..y"},
                 Case{"https://api.bitbucket.org/2.0/repositories/a%20b/c/patch/x%0Dy",
                      "/2.0/repositories/a%20b/c/patch/x..y"},
                 Case{"https://api.bitbucket.org/2.0/repositories/a/b/file-conflicts/x%0Dy",
                      "/2.0/repositories/a/b/file-conflicts/x..y"},
                 Case{"https://api.bitbucket.org/2.0/repositories/a/b/diff/x%0Dy%0Dz", nullptr},
                 Case{"https://api.bitbucket.org/2.0/repositories/a/b/src/x%0Dy", nullptr},
                 Case{"https://api.bitbucket.org/2.0/repositories/a/b/diff/%0D", nullptr},
                 Case{"https://api.bitbucket.org/1.0/user", nullptr},
                 Case{"https://API.bitbucket.org/2.0/user", nullptr},
                 Case{"https://api.bitbucket.org/2.0/a\\b", nullptr}, Case{"/2.0/user", nullptr}}) {
    auto got = exactOriginReadRedirectPath(c.location);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.location << " gave " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got) << c.location << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The table shows just that a row is refused; this pins the reason for a carriage return outside
  // the commit-range paths.
  EXPECT_EQ(exactOriginReadRedirectPath("https://api.bitbucket.org/2.0/repositories/a/b/src/x%0Dy")
                .error()
                .Message(),
            "redirect contains an unsupported control character");
}

// The record is found through an outer wrapper, while a plain or empty error has none and gives
// false. A cancellation or deadline in the chain wins over Retryable, which is why both last
// records set that flag and are still refused.
TEST(RetryableExternalDownload, OnlyRetryableRecordsOutsideCancellation) {
  auto retryable = clierr::New("x", "x", 7);
  retryable->Retryable = true;
  EXPECT_TRUE(retryableExternalDownload(clierr::ToError(retryable)));
  EXPECT_TRUE(retryableExternalDownload(Error::Wrap("outer", clierr::ToError(retryable))));
  EXPECT_FALSE(retryableExternalDownload(clierr::ToError(clierr::New("x", "x", 7))));
  EXPECT_FALSE(retryableExternalDownload(Error::Msg("plain")));
  EXPECT_FALSE(retryableExternalDownload(Error()));
  auto canceled = clierr::Wrap("download_transport_error", "m", 7, Canceled());
  canceled->Retryable = true;
  EXPECT_FALSE(retryableExternalDownload(clierr::ToError(canceled)));
  auto late = clierr::Wrap("download_transport_error", "m", 7, DeadlineExceeded());
  late->Retryable = true;
  EXPECT_FALSE(retryableExternalDownload(clierr::ToError(late)));
}

// The download on its own, with loopback standing in for public hosts.
class DownloadTest : public FakeAPITest {
 protected:
  // Sends no Range. The default limit of 0 lies outside the accepted range and so means 32 MiB.
  DownloadResult Fetch(const std::string& url, DownloadOptions options, std::int64_t limit = 0) {
    return Download(Context::Background(), url, "", limit, options);
  }
};

TEST_F(DownloadTest, UnsafeDestinationsAreRefusedBeforeConnecting) {
  // One public and one private address: a single blocked address must refuse the whole name, as
  // otherwise the connection could pick the private one.
  dns_["internal.example.com"] = {"93.184.216.34", "10.0.0.7"};
  dns_["loopback.example.com"] = {"127.0.0.2"};
  dns_["metadata.example.com"] = {"169.254.169.254"};
  struct Case {
    const char* url;
    const char* why;
  };
  // The rows fail in turn on the form of the URL, the port, the resolved addresses and the lookup
  // itself. All share one code and message, so the cause is compared to prove that the intended
  // check refused the row.
  for (Case c :
       {Case{"https://127.0.0.1/blob", "download URL must be a public HTTPS hostname"},
        Case{"https://[::1]/blob", "download URL must be a public HTTPS hostname"},
        Case{"http://storage.example.com/blob", "download URL must be a public HTTPS hostname"},
        Case{"https://u:p@storage.example.com/blob",
             "download URL must be a public HTTPS hostname"},
        Case{"/blob", "download URL must be a public HTTPS hostname"},
        Case{"https://storage.example.com:8443/blob", "non-default download ports are blocked"},
        Case{"https://internal.example.com/blob",
             "download redirect resolved to a blocked address"},
        Case{"https://loopback.example.com/blob",
             "download redirect resolved to a blocked address"},
        Case{"https://metadata.example.com/blob",
             "download redirect resolved to a blocked address"},
        Case{"https://unknown.example.com/blob", "lookup unknown.example.com: no such host"}}) {
    DownloadResult d = Fetch(c.url, StorageStandIn());
    auto rec = RecordOf(d.Err);
    EXPECT_EQ(rec.Code, "unsafe_download_redirect") << c.url;
    EXPECT_EQ(rec.Message, "refusing unsafe download destination");
    EXPECT_EQ(rec.ExitCode, 4);
    EXPECT_EQ(rec.Cause().Message(), c.why) << c.url;
  }
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// StorageStandIn still resolves the name to loopback, but an empty policy means the production
// one, which blocks it. This shows that the other tests work because of the replaced policy and
// not because loopback is let through by default.
TEST_F(DownloadTest, LoopbackIsBlockedByTheProductPolicy) {
  DownloadOptions options = StorageStandIn();
  options.blocked = nullptr;  // security::BlockedIP
  DownloadResult d = Fetch("https://storage.example.com/blob/1", options);
  EXPECT_EQ(RecordOf(d.Err).Cause().Message(), "download redirect resolved to a blocked address");
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// Unlike the API origin check, which refuses ":443", the download check looks at the port's value,
// so the default port may be written out.
TEST_F(DownloadTest, PortFourFortyThreeWrittenOutIsAccepted) {
  fake_->AddRoute(Storage("/blob/1", Plain(200, "data")));
  DownloadResult d = Fetch("https://storage.example.com:443/blob/1", StorageStandIn());
  ASSERT_FALSE(d.Err) << d.Err.Message();
  EXPECT_EQ(d.Status, 200);
  EXPECT_EQ(d.Body, "data");
}

// The name is resolved twice, once for the destination check and once for the connection. Checking
// the first answer alone would let a name that changes in between reach 10.1.2.3.
TEST_F(DownloadTest, TheAddressUsedIsCheckedWhenConnecting) {
  fake_->AddRoute(Storage("/blob/1", Plain(200, "data")));
  DownloadOptions options = StorageStandIn();
  int calls = 0;
  // The name passes the destination check, then answers with a private address.
  options.resolve = [&calls](const std::string&) -> Result<std::vector<std::string>> {
    ++calls;
    if (calls == 1) return std::vector<std::string>{"127.0.0.1"};
    return std::vector<std::string>{"10.1.2.3"};
  };
  DownloadResult d = Fetch("https://storage.example.com/blob/1", options);
  auto rec = RecordOf(d.Err);
  // By now the destination check has passed, so this counts as a retryable transport failure with
  // exit code 7, not as an unsafe destination with exit code 4.
  EXPECT_EQ(rec.Code, "download_transport_error");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_TRUE(rec.Retryable);
  // The text is looked for in the message and the cause together, so the test does not depend on
  // which of them carries it.
  EXPECT_THAT(d.Err.Message() + " " + rec.Cause().Message(),
              HasSubstr("hostname has no permitted public address"));
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// The first half follows two redirects, one relative and one to another host, and gets the body.
// The second half adds a third redirect, which is refused after a, b and c have been fetched.
TEST_F(DownloadTest, FollowsAtMostTwoCheckedRedirects) {
  fake_->AddRoute(Storage("/a", MovedTo("/b")));
  fake_->AddRoute(Storage("/b", MovedTo("https://bitbucket.org/c", 303)));
  testbed::Route c;
  c.path = "/c";
  c.host = testbed::kWebHost;
  c.reply = Plain(200, "third");
  fake_->AddRoute(c);
  DownloadResult d = Fetch("https://storage.example.com/a", StorageStandIn());
  ASSERT_FALSE(d.Err) << d.Err.Message();
  EXPECT_EQ(d.Body, "third");
  for (const auto& req : fake_->Requests()) {
    EXPECT_FALSE(req.Header("Authorization").has_value());
  }

  fake_->ClearRoutes();
  fake_->AddRoute(Storage("/a", MovedTo("/b")));
  fake_->AddRoute(Storage("/b", MovedTo("/c")));
  fake_->AddRoute(Storage("/c", MovedTo("/d")));
  fake_->AddRoute(Storage("/d", Plain(200, "never")));
  DownloadResult limited = Fetch("https://storage.example.com/a", StorageStandIn());
  auto rec = RecordOf(limited.Err);
  EXPECT_EQ(rec.Code, "download_redirect_limit");
  EXPECT_EQ(rec.Message, "download exceeded the redirect limit");
  EXPECT_EQ(rec.ExitCode, 7);
  // ClearRoutes leaves the request log alone, so the fetches of the first half still count. Its
  // three include "/c" on kWebHost, so StorageRequests covers that host as well.
  EXPECT_EQ(StorageRequests().size(), 6u);  // 3 + 3; "/d" is never asked for
}

// A redirect target passes the same check as the first URL. The one logged request is "/a"; the
// internal host is not contacted.
TEST_F(DownloadTest, RedirectToABlockedAddressIsRefused) {
  dns_["internal.example.com"] = {"10.0.0.7"};
  fake_->AddRoute(Storage("/a", MovedTo("https://internal.example.com/x")));
  DownloadResult d = Fetch("https://storage.example.com/a", StorageStandIn());
  auto rec = RecordOf(d.Err);
  EXPECT_EQ(rec.Code, "unsafe_download_redirect");
  EXPECT_EQ(rec.ExitCode, 4);
  EXPECT_EQ(StorageRequests().size(), 1u);
}

// Ten bytes against a limit of nine. The download fails as a whole instead of giving a shortened
// body, and it is not marked retryable.
TEST_F(DownloadTest, BodyOverTheLimitIsRefused) {
  fake_->AddRoute(Storage("/blob/1", Plain(200, "0123456789")));
  DownloadResult d = Fetch("https://storage.example.com/blob/1", StorageStandIn(), 9);
  auto rec = RecordOf(d.Err);
  EXPECT_EQ(rec.Code, "response_too_large");
  EXPECT_EQ(rec.Message, "download exceeded byte limit");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_FALSE(rec.Retryable);
  EXPECT_TRUE(d.Body.empty());
}

// The server promises 200 bytes and closes after 10, well under the limit of 1000, so the size
// check plays no part. The ten bytes are discarded, and the error is retryable, unlike an
// oversized body.
TEST_F(DownloadTest, BodyThatBreaksOffIsAReadError) {
  testbed::Reply cut = Plain(200, std::string(200, 'x'));
  cut.drop = testbed::Drop::kCloseMidBody;
  cut.partial_bytes = 10;
  fake_->AddRoute(Storage("/blob/1", cut));
  DownloadResult d = Fetch("https://storage.example.com/blob/1", StorageStandIn(), 1000);
  auto rec = RecordOf(d.Err);
  EXPECT_EQ(rec.Code, "download_read_error");
  EXPECT_EQ(rec.Message, "credential-free download response could not be read");
  EXPECT_EQ(rec.ExitCode, 7);
  EXPECT_TRUE(rec.Retryable);
  EXPECT_TRUE(d.Body.empty());
}

// The limit of 1 passed to Fetch does not shorten the error text, which has its own cap. The body
// opens with two spaces and a terminal title sequence and is about twice the cap long.
TEST_F(DownloadTest, ErrorBodyIsTrimmedCappedAndMadeSafe) {
  std::string body = "  \x1b]0;owned\x07 denied " + std::string(2 * kDownloadErrorBodyCap, 'x');
  fake_->AddRoute(Storage("/blob/1", Plain(403, body + "\n", {{"Atl-Traceid", "t-1"}})));
  DownloadResult d = Fetch("https://storage.example.com/blob/1", StorageStandIn(), 1);
  auto rec = RecordOf(d.Err);
  EXPECT_EQ(rec.Code, "download_http_error");
  EXPECT_EQ(rec.ExitCode, 4);
  EXPECT_EQ(rec.HTTPStatus, 403);
  EXPECT_EQ(rec.TraceID, "t-1");
  EXPECT_EQ(d.Status, 403);
  EXPECT_TRUE(d.Body.empty());
  ASSERT_TRUE(rec.Upstream && rec.Upstream->IsString());
  const std::string_view shown = rec.Upstream->Str();
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
  // The first kDownloadErrorBodyCap bytes are read, whatever the caller's limit, then trimmed.
  EXPECT_EQ(shown, security::SanitizeTerminal(body.substr(2, kDownloadErrorBodyCap - 2)));
}

}  // namespace
}  // namespace quinda::bitbucket
