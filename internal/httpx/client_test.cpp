/*
 * Runs the client against a scripted TLS server on the loopback address and checks both what the
 * caller gets back and what reached the wire. A test typically adds routes or connection faults to
 * the server, builds a client with a fixed environment, sends a request through Do, then compares
 * the response or TransportError with the server's request log and connection count. For failures
 * the central question is whether the request can have left, so NotSent, the trace and the hook
 * counters are often checked together. Proxy tests put a CONNECT proxy in between whose tunnels
 * end at the same server. Routes and faults must be set before the request they are meant for.
 */
#include "internal/httpx/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/dynamic_library.hpp"
#include "tests/testbed/connect_proxy.hpp"
#include "tests/testbed/fake_bitbucket.hpp"
#include "tests/testbed/net.hpp"

namespace quinda::httpx {
namespace {

using testbed::Drop;
using testbed::FakeBitbucket;
using testbed::JsonRoute;
using testbed::Route;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// Generous: only a hang fails it, never a slow machine.
constexpr auto kHang = std::chrono::seconds(20);

// Gives each test its own fake server: gtest builds a new fixture object per test, so request logs
// and connection counts start afresh and can be compared with exact numbers.
class ClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests may use fake_ without a null
  // check.
  void SetUp() override {
    auto f = FakeBitbucket::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
  }

  // A client that trusts the fake's CA, with extra environment variables.
  std::unique_ptr<Client> MakeClient(std::map<std::string, std::string, std::less<>> env = {}) {
    // emplace leaves an existing key alone, so a test that passes its own SSL_CERT_FILE keeps it;
    // otherwise the fake's CA becomes the trust anchor.
    env.emplace("SSL_CERT_FILE", fake_->CaFile());
    // Only env is given, so max_idle_handles stays at its default of 8. The fixed environment
    // keeps proxy and certificate variables of the machine running the tests out of the result.
    return std::make_unique<Client>(ClientOptions{FixedEnvironment(std::move(env))});
  }

  // Plain concatenation with no escaping, so a target reaches the client exactly as the test wrote
  // it; PathTest depends on that.
  std::string Url(const std::string& target) const { return fake_->LoopbackOrigin() + target; }

  Result<Response> Get(const Client& c, const std::string& target, const Context& ctx) {
    Request r;
    r.url = Url(target);
    return c.Do(ctx, r);
  }
  Result<Response> Get(const Client& c, const std::string& target) {
    return Get(c, target, Context::Background());
  }

  // The transport node of a failed result (which must have failed).
  static const TransportError& Failure(Result<Response>&&) = delete;
  // Returns a reference into the error chain held by r, so r must be a named result that outlives
  // the reference. The deleted rvalue overload above turns a call on a temporary, which would
  // leave the reference dangling, into a compile error.
  static const TransportError& Failure(const Result<Response>& r) {
    // Handed back when there is no transport node, so that a caller's next expectations run on a
    // real object instead of a null pointer. It is static because the function returns a reference
    // to it.
    static const TransportError none(TransportErrorKind::kOther, false, {}, 0, "not a failure",
                                     Error());
    if (r) {
      // ADD_FAILURE marks the test as failed without leaving it; the caller carries on with the
      // placeholder node.
      ADD_FAILURE() << "request succeeded with status " << r->status;
      return none;
    }
    const TransportError* t = AsTransportError(r.error());
    if (t == nullptr) {
      ADD_FAILURE() << "no transport node in: " << r.error().Message();
      return none;
    }
    return *t;
  }

  std::unique_ptr<FakeBitbucket> fake_;
};

// Records what the connection hooks saw.
struct HookLog {
  // The counters add up over the requests that share one HookLog, while reused holds only the
  // value from the latest connection.
  std::atomic<int> asked{0};
  std::atomic<int> obtained{0};
  std::atomic<bool> reused{false};
  // Both lambdas capture this, so the HookLog must outlive the requests carrying its hooks. The
  // tests declare it before the Request for that reason.
  ConnectionHooks Hooks() {
    return ConnectionHooks{[this] { ++asked; },
                           [this](const GotConnection& g) {
                             ++obtained;
                             reused = g.reused;
                           }};
  }
};

// Checks one successful exchange from end to end: status, body, header access, trace and hooks.
// The first request of a new client has to seek and obtain a connection once and cannot reuse one.
TEST_F(ClientTest, ReturnsStatusHeadersAndBodyInOrder) {
  Route r = JsonRoute("GET", "/2.0/user", 201, R"({"ok":true})");
  r.reply.headers.emplace_back("Link", "<a>");
  r.reply.headers.emplace_back("X-Multi", "one");
  r.reply.headers.emplace_back("x-multi", "two");
  fake_->AddRoute(r);
  auto client = MakeClient();
  HookLog hooks;
  Request req;
  req.url = Url("/2.0/user");
  req.hooks = hooks.Hooks();
  auto resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_FALSE(resp->body_over_cap);
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");
  // The two fields were sent as X-Multi and x-multi and are asked for as X-MULTI: lookup ignores
  // case and Values keeps arrival order.
  EXPECT_THAT(resp->headers.Values("X-MULTI"), ElementsAre("one", "two"));
  EXPECT_EQ(resp->headers.Fields().front().first, "Content-Type");
  // The body {"ok":true} is 11 bytes long.
  EXPECT_EQ(resp->headers.Get("Content-Length"), "11");
  EXPECT_TRUE(resp->trace.sought);
  EXPECT_TRUE(resp->trace.obtained);
  EXPECT_FALSE(resp->trace.reused);
  EXPECT_EQ(resp->trace.remote_address, "127.0.0.1");
  EXPECT_EQ(resp->trace.remote_port, fake_->Port());
  EXPECT_EQ(hooks.asked, 1);
  EXPECT_EQ(hooks.obtained, 1);
}

// A line that starts with white space continues the field before it. The line break and the two
// spaces must collapse into one space, giving "first second", and X-After shows that the next
// field starts cleanly afterwards.
TEST_F(ClientTest, AFoldedHeaderLineContinuesTheFieldBefore) {
  Route r = JsonRoute("GET", "/fold", 200, "{}");
  r.reply.headers.emplace_back("X-Folded", "first\r\n  second");
  r.reply.headers.emplace_back("X-After", "z");
  fake_->AddRoute(r);
  auto client = MakeClient();
  auto resp = Get(*client, "/fold");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->headers.Get("X-Folded"), "first second");
  EXPECT_EQ(resp->headers.Get("X-After"), "z");
}

// Compares the complete list of sent fields, so a field that libcurl adds by itself fails the test
// just as a lost, merged or reordered one does.
TEST_F(ClientTest, SendsOnlyTheCallersHeaderFieldsInOrder) {
  fake_->AddRoute(JsonRoute("GET", "/h", 200, "{}"));
  auto client = MakeClient();
  Request req;
  req.url = Url("/h");
  req.headers.Add("User-Agent", "quinda/1.2.3");
  req.headers.Add("X-Dup", "a");
  // libcurl takes a header given as "Name:" with nothing after it as an order to leave the field
  // out; an empty value has to be handed over as "Name;" to be sent at all.
  req.headers.Add("X-Empty", "");
  req.headers.Add("X-Dup", "b");
  ASSERT_TRUE(client->Do(Context::Background(), req));
  auto log = fake_->Requests();
  ASSERT_EQ(log.size(), 1u);
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [k, v] : log[0].headers) {
    // Host is the one field the caller did not set. It is left out of the list here and checked on
    // its own below, with the port, since the fake does not listen on 443.
    if (k != "Host") sent.emplace_back(k, v);
  }
  EXPECT_THAT(sent, ElementsAre(std::pair<std::string, std::string>("User-Agent", "quinda/1.2.3"),
                                std::pair<std::string, std::string>("X-Dup", "a"),
                                std::pair<std::string, std::string>("X-Empty", ""),
                                std::pair<std::string, std::string>("X-Dup", "b")));
  EXPECT_EQ(log[0].Header("Host"), "127.0.0.1:" + std::to_string(fake_->Port()));
}

// One request as the caller builds it, with the Content-Length the server must see.
struct MethodCase {
  std::string method;
  std::string body;
  std::string content_type;  // given by the caller, or empty
  // Absent means the header must not be sent at all, which differs from "0", where an empty body
  // is announced.
  std::optional<std::string> expect_length;
};

// Runs the same check for each MethodCase with a fresh fake, so the log holds exactly one request.
class MethodTest : public ClientTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(MethodTest, SendsMethodAndBodyAsGiven) {
  const MethodCase& c = GetParam();
  // The route names no method because the method changes from case to case.
  fake_->AddRoute(JsonRoute("", "/m", 200, "{}"));
  auto client = MakeClient();
  Request req;
  req.method = c.method;
  req.url = Url("/m");
  req.body = c.body;
  if (!c.content_type.empty()) req.headers.Add("Content-Type", c.content_type);
  auto resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto log = fake_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, c.method);
  EXPECT_EQ(log[0].body, c.body);
  EXPECT_EQ(log[0].Header("Content-Length"), c.expect_length);
  // For a POST without a Content-Type, libcurl would add application/x-www-form-urlencoded. The
  // comparison with nullopt makes sure the body goes out unlabelled when the caller gave no type.
  EXPECT_EQ(log[0].Header("Content-Type"),
            c.content_type.empty() ? std::nullopt : std::optional<std::string>(c.content_type));
  // Expect and Accept are further fields libcurl adds on its own: the first for large bodies, the
  // second by default.
  EXPECT_EQ(log[0].Header("Expect"), std::nullopt);
  EXPECT_EQ(log[0].Header("Accept"), std::nullopt);
}

// An empty POST or PATCH announces length 0, while an empty GET, DELETE or PROPFIND announces
// none. The lengths are byte counts: {"a":1} is 7, "raw bytes" is 9 and 2 << 20 is 2097152. The
// index in the test name, as in POST1 and POST2, keeps the four POST cases apart, since gtest
// requires unique names.
INSTANTIATE_TEST_SUITE_P(
    Methods, MethodTest,
    ::testing::Values(MethodCase{"GET", "", "", std::nullopt},
                      MethodCase{"POST", R"({"a":1})", "application/json", "7"},
                      MethodCase{"POST", "raw bytes", "", "9"}, MethodCase{"POST", "", "", "0"},
                      MethodCase{"PUT", "x", "text/plain", "1"}, MethodCase{"PATCH", "", "", "0"},
                      MethodCase{"DELETE", "", "", std::nullopt},
                      MethodCase{"DELETE", "{}", "application/json", "2"},
                      MethodCase{"PROPFIND", "", "", std::nullopt},
                      // A body well over libcurl's Expect: 100-continue threshold.
                      MethodCase{"POST", std::string(2 << 20, 'b'), "", "2097152"}),
    [](const auto& info) { return info.param.method + std::to_string(info.index); });

// The answer to HEAD announces 5 bytes that never follow. A client that waited for them would hang
// or report a cut body, so the length must be kept as a header only.
TEST_F(ClientTest, HeadReadsNoBody) {
  fake_->AddRoute(JsonRoute("HEAD", "/h", 200, "12345"));
  auto client = MakeClient();
  Request req;
  req.method = "HEAD";
  req.url = Url("/h");
  auto resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->headers.Get("Content-Length"), "5");
}

class PathTest : public ClientTest, public ::testing::WithParamInterface<std::string> {};

// No route is added: the fake's answer to an unknown path is still a complete response and
// therefore a success, and only the logged target matters here.
TEST_P(PathTest, GoesOutByteForByte) {
  auto client = MakeClient();
  auto resp = Get(*client, GetParam());
  ASSERT_TRUE(resp) << resp.error().Message();
  auto log = fake_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, GetParam());
}

// By default libcurl removes dot segments, which would turn /src/abc/../etc/passwd into
// /src/etc/passwd. The other targets cover escapes such as %2F and %7B that must stay encoded, the
// order of repeated query keys, and doubled slashes.
INSTANTIATE_TEST_SUITE_P(Paths, PathTest,
                         ::testing::Values("/2.0/repositories/w/r/src/abc/../etc/passwd",
                                           "/2.0/repositories/w/r/src/a/./b",
                                           "/2.0/repositories/w/a%2Fb/src",
                                           "/2.0/workspaces/%7B0a1b%7D/members", "/2.0/x/%2e%2e/y",
                                           "/2.0/../../up", "/2.0/q?b=2&a=1&a=%2F&x=%7B",
                                           "//double//slash"));

// Each status must come back as an ordinary response with its Location readable, and the fake must
// have seen one request for it, not two.
TEST_F(ClientTest, RedirectsAreReturnedNotFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    fake_->ClearRoutes();
    fake_->AddRoute(testbed::RedirectRoute("GET", "/2.0/diff",
                                           "https://storage.example.com/file?sig=1", status));
    fake_->AddRoute(JsonRoute("GET", "/file", 200, "followed"));
    auto client = MakeClient();
    // The fake is shared by the rounds of the loop, so each round counts from the log's present
    // size.
    auto before = fake_->Requests().size();
    auto resp = Get(*client, "/2.0/diff");
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->headers.Get("Location"), "https://storage.example.com/file?sig=1");
    EXPECT_EQ(resp->body, "");
    EXPECT_EQ(fake_->Requests().size(), before + 1);
  }
}

// The server is the same in all three cases and only the client's trust anchors change, so the TLS
// failure can come only from the missing issuer.
TEST_F(ClientTest, RefusesAPeerThatTheTrustAnchorsDoNotVouchFor) {
  // A second CA made for the same loopback address, so that the certificate's names cannot be what
  // decides the case.
  auto other = testbed::TestPki::Create({"api.bitbucket.org"}, {"127.0.0.1"});
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
  };
  std::vector<Case> cases = {
      {"system default anchors", {}},
      {"another test CA", {{"SSL_CERT_FILE", (*other)->CaFile()}}},
      {"an empty anchor folder", {{"SSL_CERT_FILE", "/nonexistent"}, {"SSL_CERT_DIR", "/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly, because MakeClient would add the fake's CA and make the first case pass
    // verification.
    Client client(ClientOptions{FixedEnvironment(c.env)});
    HookLog hooks;
    Request req;
    req.url = Url("/2.0/user");
    req.hooks = hooks.Hooks();
    auto resp = client.Do(Context::Background(), req);
    const TransportError& t = Failure(resp);
    EXPECT_EQ(t.Kind(), TransportErrorKind::kTls) << t.Text();
    EXPECT_TRUE(t.NotSent());
    // The TCP connection did come about, but a connection counts as obtained only after the TLS
    // handshake. That is why asked is 1 and obtained stays 0.
    EXPECT_TRUE(t.Trace().NeverConnected());
    EXPECT_EQ(hooks.asked, 1);
    EXPECT_EQ(hooks.obtained, 0);
  }
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// Avoids MakeClient so that SSL_CERT_FILE is unset and the folder alone has to supply the anchor.
TEST_F(ClientTest, SslCertDirServesAsTrustAnchor) {
  fake_->AddRoute(JsonRoute("GET", "/ok", 200, "{}"));
  Client client(ClientOptions{FixedEnvironment({{"SSL_CERT_DIR", fake_->Pki()->CaDir()}})});
  auto resp = Get(client, "/ok");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST_F(ClientTest, ChecksTheHostNameAgainstTheCertificate) {
  // The address is right and the CA trusted, but the name is not in the certificate.
  auto client = MakeClient();
  Request req;
  req.url = "https://elsewhere.example.net:" + std::to_string(fake_->Port()) + "/x";
  // Takes the place of name resolution: the made-up host leads to the fake without a DNS query,
  // and the name check is the only thing left to fail.
  req.approve_address = [](const Context&, const std::string&, int) -> Result<std::string> {
    return std::string("127.0.0.1");
  };
  auto result = client->Do(Context::Background(), req);
  const TransportError& t = Failure(result);
  EXPECT_EQ(t.Kind(), TransportErrorKind::kTls) << t.Text();
  EXPECT_TRUE(t.NotSent());
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// Adds a CONNECT proxy whose tunnels end at the fake whatever target the client names. Requests
// for public hosts can thus be answered locally.
class ProxyTest : public ClientTest {
 protected:
  void SetUp() override {
    // Must come first, since the proxy is started with the fake's port.
    ClientTest::SetUp();
    auto p = testbed::ConnectProxy::Start(fake_->Port());
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
  }
  // A member of the derived class, so it is destroyed before fake_ and the proxy never outlives
  // the server it leads to.
  std::unique_ptr<testbed::ConnectProxy> proxy_;
};

// Covers both spellings of the HTTPS variable and the ALL_PROXY fallback. The proxy sees the
// CONNECT target with its port, while the TLS name and the Host header come from the URL.
TEST_F(ProxyTest, ApiHostsGoThroughTheEnvironmentsProxy) {
  fake_->AddRoute(JsonRoute("GET", "/2.0/user", 200, "{}"));
  struct Case {
    const char* var;
    const char* url;
    const char* target;
  };
  for (const Case& c :
       {Case{"HTTPS_PROXY", "https://api.bitbucket.org/2.0/user", "api.bitbucket.org:443"},
        Case{"https_proxy", "https://bitbucket.org:8443/2.0/user", "bitbucket.org:8443"},
        Case{"ALL_PROXY", "https://api.bitbucket.org/2.0/user", "api.bitbucket.org:443"}}) {
    SCOPED_TRACE(c.var);
    // A new client per case has no idle tunnel to reuse, so each case must open exactly one.
    auto client = MakeClient({{c.var, proxy_->Url()}});
    auto before = proxy_->Targets().size();
    Request req;
    req.url = c.url;
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    auto targets = proxy_->Targets();
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), c.target);
    auto log = fake_->Requests();
    // SNI carries the host without the port: "bitbucket.org:8443" is cut at the colon to
    // "bitbucket.org".
    EXPECT_EQ(log.back().sni, std::string(c.target).substr(0, std::string(c.target).find(':')));
    // The Host header drops the port only when it is the default for https: "api.bitbucket.org"
    // for 443, but "bitbucket.org:8443" in full.
    EXPECT_EQ(log.back().Header("Host"),
              std::string(c.target).ends_with(":443")
                  ? std::string(c.target).substr(0, std::string(c.target).find(':'))
                  : std::string(c.target));
  }
}

// Both proxy variables are set, so a missing bypass would show up in the proxy's target list.
// "LocalHost" checks that the host is compared without regard to case.
TEST_F(ProxyTest, LoopbackHostsBypassTheProxy) {
  fake_->AddRoute(JsonRoute("GET", "/x", 200, "{}"));
  auto client = MakeClient({{"HTTPS_PROXY", proxy_->Url()}, {"ALL_PROXY", proxy_->Url()}});
  for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
    SCOPED_TRACE(host);
    Request req;
    req.url = "https://" + host + ":" + std::to_string(fake_->Port()) + "/x";
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_THAT(proxy_->Targets(), IsEmpty());
  EXPECT_EQ(fake_->Requests().size(), 3u);
}

// Both rounds carry an approver, since without one the public name would resolve to the real host.
// The second round leaves the mode at kEnvironment and shows that an approver by itself keeps the
// proxy out.
TEST_F(ProxyTest, DirectModeAndApprovedAddressesNeverUseTheProxy) {
  fake_->AddRoute(JsonRoute("GET", "/2.0/user", 200, "{}"));
  auto client = MakeClient({{"HTTPS_PROXY", proxy_->Url()}});
  auto approve = [](const Context&, const std::string&, int) -> Result<std::string> {
    return std::string("127.0.0.1");
  };
  for (ProxyMode mode : {ProxyMode::kDirect, ProxyMode::kEnvironment}) {
    Request req;
    req.url = "https://api.bitbucket.org:" + std::to_string(fake_->Port()) + "/2.0/user";
    req.proxy = mode;
    req.approve_address = approve;
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_THAT(proxy_->Targets(), IsEmpty());
}

// The proxy's 403 answers the CONNECT and not the request, so it must surface as a proxy failure
// and not as a response with status 403. The request itself travels only inside the tunnel, hence
// NotSent.
TEST_F(ProxyTest, AProxyThatRefusesTheTunnelSendsNothing) {
  proxy_->RefuseWith(403);
  auto client = MakeClient({{"HTTPS_PROXY", proxy_->Url()}});
  Request req;
  req.url = "https://api.bitbucket.org/2.0/user";
  auto result = client->Do(Context::Background(), req);
  const TransportError& t = Failure(result);
  EXPECT_EQ(t.Kind(), TransportErrorKind::kProxy) << t.Text();
  EXPECT_TRUE(t.NotSent());
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// The refused connection is the one to the proxy, so the kind is kProxy; the same refusal by the
// target host gives kConnect, as ARefusedConnectionSentNothing shows.
TEST_F(ProxyTest, AnUnreachableProxyIsAProxyFailure) {
  testbed::RefusingPort closed;
  auto client = MakeClient({{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed.Port())}});
  Request req;
  req.url = "https://api.bitbucket.org/2.0/user";
  auto result = client->Do(Context::Background(), req);
  const TransportError& t = Failure(result);
  EXPECT_EQ(t.Kind(), TransportErrorKind::kProxy) << t.Text();
  EXPECT_TRUE(t.NotSent());
}

TEST_F(ClientTest, BodyCapKeepsTheLimitAndFlagsOneByteMore) {
  const std::string body(1000, 'x');
  fake_->AddRoute(JsonRoute("GET", "/big", 200, body));
  fake_->AddRoute(JsonRoute("GET", "/huge", 200, std::string(4 << 20, 'y')));
  auto client = MakeClient();
  struct Case {
    const char* target;
    std::int64_t cap;
    std::size_t kept;
    bool over;
  };
  // Going over the cap is a success with a flag, not an error. With 1000 bytes of body, a cap of
  // 1000 keeps all and sets no flag, while 999 keeps 999 and sets it. Caps of 0 and -5 do not mean
  // an empty body: the 1000 bytes come whole.
  for (const Case& c : {Case{"/big", 1000, 1000, false}, Case{"/big", 999, 999, true},
                        Case{"/big", 1, 1, true}, Case{"/big", 0, 1000, false},
                        Case{"/big", -5, 1000, false}, Case{"/huge", 65536, 65536, true}}) {
    SCOPED_TRACE(std::string(c.target) + " cap " + std::to_string(c.cap));
    Request req;
    req.url = Url(c.target);
    req.max_body_bytes = c.cap;
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.kept);
    EXPECT_EQ(resp->body_over_cap, c.over);
  }
}

// A body of several steps of room made ready ahead of it comes whole and in
// order, announced or not, and a cap inside it keeps exactly its first bytes.
TEST_F(ClientTest, ALargeBodyComesByteForByte) {
  std::string body(5 << 20, '\0');
  // Neighbouring bytes differ and the pattern repeats only after 251 bytes, starting 0, 138, 25.
  // As 251 is an odd prime, blocks a power of two apart do not match, so a lost, doubled or
  // swapped block of such a size is noticed.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  fake_->AddRoute(JsonRoute("GET", "/announced", 200, body));
  Route unannounced = JsonRoute("GET", "/unannounced", 200, body);
  // Without a length the end of the body is marked only by the connection closing, so close has to
  // be set along with it. The client then cannot know the size in advance.
  unannounced.reply.content_length = false;
  unannounced.reply.close = true;
  fake_->AddRoute(unannounced);
  auto client = MakeClient();
  struct Case {
    const char* target;
    std::int64_t cap;
    std::size_t kept;
  };
  for (const Case& c : {Case{"/announced", 0, body.size()}, Case{"/unannounced", 0, body.size()},
                        Case{"/announced", 3 << 20, 3 << 20},
                        Case{"/unannounced", 3 << 20, 3 << 20}}) {
    SCOPED_TRACE(std::string(c.target) + " cap " + std::to_string(c.cap));
    Request req;
    req.url = Url(c.target);
    // A case with cap 0 passes the body's exact size, 5242880, so the whole body sits right at its
    // limit and must not be flagged.
    req.max_body_bytes = c.cap > 0 ? c.cap : static_cast<std::int64_t>(body.size());
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body_over_cap, c.kept < body.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the received size and not megabytes of
    // bytes.
    EXPECT_TRUE(resp->body == body.substr(0, c.kept)) << resp->body.size();
  }
}

// The fake sends 100 of the 10000 bytes and then stalls, so only a deadline can end the request.
// Both sources of a deadline must give the same result.
TEST_F(ClientTest, DeadlineMidBodyEndsTheRequest) {
  Route r = JsonRoute("GET", "/slow", 200, std::string(10000, 'z'));
  r.reply.stall_after = 100;
  fake_->AddRoute(r);
  auto client = MakeClient();
  struct Case {
    const char* name;
    // In each case one of the two limits is 0ms, which stands for "not used here".
    std::chrono::milliseconds ctx_timeout;
    std::chrono::milliseconds request_timeout;
  };
  // The limits leave room for the TLS handshake on a loaded machine: the test is
  // about a deadline that falls while the body stalls, after the request left.
  for (const Case& c :
       {Case{"context deadline", 3000ms, 0ms}, Case{"request timeout", 0ms, 3000ms}}) {
    SCOPED_TRACE(c.name);
    Context ctx = c.ctx_timeout.count() > 0 ? Context::Background().WithTimeout(c.ctx_timeout)
                                            : Context::Background();
    Request req;
    req.url = Url("/slow");
    req.timeout = c.request_timeout;
    auto start = std::chrono::steady_clock::now();
    auto resp = client->Do(ctx, req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHang);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(DeadlineExceeded())) << resp.error().Message();
    // Callers tell the two endings apart through Is, so an expired deadline must not look like a
    // cancellation as well.
    EXPECT_FALSE(resp.error().Is(Canceled()));
    const TransportError& t = Failure(resp);
    EXPECT_EQ(t.Kind(), TransportErrorKind::kDeadline);
    EXPECT_FALSE(t.NotSent());
    // The head had arrived: the server answered, the body was what stalled.
    EXPECT_EQ(t.ResponseStatus(), 200);
    EXPECT_TRUE(AfterResponseHead(resp.error()));
  }
}

TEST_F(ClientTest, CancellationMidBodyEndsTheRequest) {
  Route r = JsonRoute("GET", "/slow", 200, std::string(10000, 'z'));
  r.reply.stall_after = 100;
  fake_->AddRoute(r);
  auto client = MakeClient();
  Context ctx = Context::Background().WithCancel();
  // Do blocks the test's own thread, so the cancellation has to come from another. It waits for
  // the fake to report the stall, which places the cancellation in the middle of the body and not
  // before the request.
  std::thread canceller([&] {
    if (!fake_->WaitForStalls(1, kHang)) return;
    // Time for the client to take in the head the fake sent before stalling.
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto resp = Get(*client, "/slow", ctx);
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Canceled())) << resp.error().Message();
  EXPECT_FALSE(resp.error().Is(DeadlineExceeded()));
  const TransportError& t = Failure(resp);
  EXPECT_EQ(t.Kind(), TransportErrorKind::kCanceled);
  EXPECT_FALSE(t.NotSent());
  EXPECT_TRUE(t.Trace().obtained);
  EXPECT_EQ(t.ResponseStatus(), 200);
}

// The context has ended before Do is called, so the request stops earlier than in the connection
// failures below: no connection is even asked for, and sought is false.
TEST_F(ClientTest, AnEndedContextSeeksNoConnection) {
  auto client = MakeClient();
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  HookLog hooks;
  Request req;
  req.url = Url("/x");
  req.hooks = hooks.Hooks();
  auto resp = client->Do(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Canceled()));
  const TransportError& t = Failure(resp);
  EXPECT_TRUE(t.NotSent());
  EXPECT_FALSE(t.Trace().sought);
  EXPECT_EQ(hooks.asked, 0);
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

// The client is made before the library is replaced, so the failure must come out of Do as an
// ordinary transport error. It also must not stick to the client, which the last request checks.
TEST_F(ClientTest, AMissingHTTPLibrarySendsNothing) {
  auto client = MakeClient();
  dynlib::testing::Substitute("libcurl.so.4", "libquinda-absent.so.0");
  HookLog hooks;
  Request req;
  req.url = Url("/x?token=kept-out-of-the-text");
  req.hooks = hooks.Hooks();
  auto resp = client->Do(Context::Background(), req);
  // Undone before the first ASSERT, as an early return would leave the substitution in force for
  // the tests that follow in this process.
  dynlib::testing::ClearSubstitutes();
  ASSERT_FALSE(resp);
  const TransportError& t = Failure(resp);
  EXPECT_TRUE(t.NotSent());
  EXPECT_TRUE(t.Trace().NeverConnected());
  EXPECT_THAT(resp.error().Message(),
              StartsWith("GET request: the HTTP library could not be loaded: "));
  EXPECT_THAT(resp.error().Message(), HasSubstr("libquinda-absent.so.0"));
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("token")));
  EXPECT_EQ(hooks.asked, 0);
  EXPECT_THAT(fake_->Requests(), IsEmpty());
  // The same client works once the library can be opened.
  fake_->AddRoute(JsonRoute("GET", "/ok", 200, "{}"));
  auto ok = Get(*client, "/ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
}

// The handshake never finishes, so a connection was asked for but not obtained. Unlike a deadline
// in the middle of the body, this one proves that nothing was sent, and the request could be
// repeated without doubling it.
TEST_F(ClientTest, DeadlineWhileConnectingMeansNotSent) {
  fake_->StallNextHandshakes(1);
  auto client = MakeClient();
  HookLog hooks;
  Request req;
  req.url = Url("/x");
  req.hooks = hooks.Hooks();
  auto resp = client->Do(Context::Background().WithTimeout(150ms), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(DeadlineExceeded())) << resp.error().Message();
  const TransportError& t = Failure(resp);
  EXPECT_TRUE(t.NotSent());
  EXPECT_TRUE(t.Trace().NeverConnected());
  EXPECT_EQ(hooks.asked, 1);
  EXPECT_EQ(hooks.obtained, 0);
}

// Uses a POST because not-sent matters most there: it tells a caller that the change was certainly
// not made.
TEST_F(ClientTest, ARefusedConnectionSentNothing) {
  testbed::RefusingPort closed;
  auto client = MakeClient();
  HookLog hooks;
  Request req;
  req.method = "POST";
  req.body = "{}";
  req.url = "https://127.0.0.1:" + std::to_string(closed.Port()) + "/2.0/x?token=s3cret";
  req.hooks = hooks.Hooks();
  auto resp = client->Do(Context::Background(), req);
  const TransportError& t = Failure(resp);
  EXPECT_EQ(t.Kind(), TransportErrorKind::kConnect) << t.Text();
  EXPECT_TRUE(t.NotSent());
  // The free function must reach the same verdict from the whole error chain as the transport node
  // gives directly.
  EXPECT_TRUE(NotSent(resp.error()));
  EXPECT_TRUE(t.Trace().NeverConnected());
  EXPECT_EQ(hooks.asked, 1);
  EXPECT_EQ(hooks.obtained, 0);
  // The error names the request but never its query, which may carry secrets.
  EXPECT_THAT(resp.error().Message(), HasSubstr("POST https://127.0.0.1:"));
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("s3cret")));
}

// The fake drops the connection before TLS is set up. A lost connection alone does not mean "maybe
// sent"; what counts is that the handshake had not finished.
TEST_F(ClientTest, AConnectionClosedBeforeTheHandshakeSentNothing) {
  fake_->DropNextConnections(1);
  auto client = MakeClient();
  auto result = Get(*client, "/x");
  const TransportError& t = Failure(result);
  EXPECT_TRUE(t.NotSent()) << t.Text();
  EXPECT_TRUE(t.Trace().NeverConnected());
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(ClientTest, AResponseHeadOverTheRequestsHeaderCapFails) {
  // "HTTP/1.1 200 OK\r\n" (17), "X-Pad: " and "\r\n" (9), "Content-Length: 2\r\n" (19).
  const std::size_t pad_for_cap = 32768 - 17 - 9 - 19;
  struct Case {
    const char* name;
    std::size_t pad;
    std::int64_t cap;
    bool ok;
  };
  for (const Case& c :
       {Case{"exactly at the cap", pad_for_cap, 32768, true},
        Case{"one byte over", pad_for_cap + 1, 32768, false},
        Case{"far over", 40 * 1024, 32768, false}, Case{"no cap", 40 * 1024, 0, true}}) {
    SCOPED_TRACE(c.name);
    fake_->ClearRoutes();
    Route r = JsonRoute("GET", "/2.0/user", 200, "{}");
    // Replaces the route's whole header list, so that the status line and these two fields are all
    // that the sum above has to cover.
    r.reply.headers = {{"X-Pad", std::string(c.pad, 'p')}, {"Content-Length", "2"}};
    fake_->AddRoute(r);
    Request req;
    req.url = Url("/2.0/user");
    req.max_header_bytes = c.cap;
    auto resp = MakeClient()->Do(Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body, "{}");
      continue;
    }
    const TransportError& t = Failure(resp);
    EXPECT_EQ(t.Kind(), TransportErrorKind::kReceive);
    EXPECT_THAT(t.Text(), HasSubstr("response headers exceeded 32768 bytes"));
    // A head that was given up halfway does not count as received, although the server had begun
    // to answer.
    EXPECT_FALSE(AfterResponseHead(resp.error()));
  }
}

// In each case the request reached the server before the connection was lost, so the client cannot
// tell whether it was acted on. The error must therefore not claim NotSent, and the fake must have
// seen the request just once.
TEST_F(ClientTest, AConnectionLostAfterTheRequestMaySentIt) {
  struct Case {
    const char* name;
    Drop drop;
  };
  for (const Case& c :
       {Case{"closed", Drop::kCloseAfterRequest}, Case{"reset", Drop::kResetAfterRequest},
        Case{"cut mid-body", Drop::kCloseMidBody}}) {
    SCOPED_TRACE(c.name);
    fake_->ClearRoutes();
    Route r = JsonRoute("POST", "/2.0/x", 200, std::string(500, 'p'));
    r.reply.drop = c.drop;
    // Matters for the cut body only: 10 of the 500 announced bytes arrive, so the client can tell
    // that the body is incomplete.
    r.reply.partial_bytes = 10;
    fake_->AddRoute(r);
    auto client = MakeClient();
    HookLog hooks;
    Request req;
    req.method = "POST";
    req.url = Url("/2.0/x");
    req.body = "{}";
    req.hooks = hooks.Hooks();
    auto before = fake_->Requests().size();
    auto resp = client->Do(Context::Background(), req);
    const TransportError& t = Failure(resp);
    EXPECT_EQ(t.Kind(), TransportErrorKind::kReceive) << t.Text();
    EXPECT_FALSE(t.NotSent());
    EXPECT_FALSE(NotSent(resp.error()));
    EXPECT_FALSE(t.Trace().NeverConnected());
    EXPECT_EQ(hooks.obtained, 1);
    EXPECT_EQ(fake_->Requests().size(), before + 1);
    // Only the cut body follows a whole response head, which the error keeps.
    const bool answered = c.drop == Drop::kCloseMidBody;
    EXPECT_EQ(AfterResponseHead(resp.error()), answered);
    EXPECT_EQ(t.ResponseStatus(), answered ? 200 : 0);
    EXPECT_EQ(t.ResponseHeaders().Get("Content-Type").has_value(), answered);
  }
}

// Three requests in a row must share one connection. The trace, the hook and the fake's connection
// numbers have to agree that only the first one opened it.
TEST_F(ClientTest, ReusesAnIdleConnection) {
  fake_->AddRoute(JsonRoute("GET", "/a", 200, "{}"));
  auto client = MakeClient();
  HookLog hooks;
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = Url("/a");
    req.hooks = hooks.Hooks();
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->trace.reused, i > 0);
    EXPECT_EQ(hooks.reused, i > 0);
  }
  auto log = fake_->Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].connection, log[0].connection);
  EXPECT_EQ(log[2].connection, log[0].connection);
  EXPECT_EQ(fake_->ConnectionsAccepted(), 1);
}

// When a reused connection dies before a response, libcurl by default repeats the request on a
// fresh one. For a POST that could carry out the change twice, so Do must fail instead and report
// it as maybe sent.
TEST_F(ClientTest, AMutationIsNeverResentAfterAReusedConnectionDies) {
  fake_->AddRoute(JsonRoute("GET", "/warm", 200, "{}"));
  Route lost = JsonRoute("POST", "/2.0/pullrequests", 201, "{}");
  lost.reply.drop = Drop::kCloseAfterRequest;
  // The losing route serves one request and then gives way to the next route, which answers 201. A
  // silent resend would therefore show up as a success and as a second POST in the log.
  lost.times = 1;
  fake_->AddRoute(lost);
  fake_->AddRoute(JsonRoute("POST", "/2.0/pullrequests", 201, "{}"));
  auto client = MakeClient();
  // Leaves an idle connection behind; without it the POST would open a fresh one and the resend
  // would not come into play.
  ASSERT_TRUE(Get(*client, "/warm"));
  Request req;
  req.method = "POST";
  req.url = Url("/2.0/pullrequests");
  req.body = "{}";
  auto result = client->Do(Context::Background(), req);
  const TransportError& t = Failure(result);
  EXPECT_FALSE(t.NotSent()) << t.Text();
  int posts = 0;
  for (const auto& r : fake_->Requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1);
}

// The counterpart of the POST test with the same sequence: a GET with allow_resend at its default
// may be repeated. The body from the second route proves the repeat took place, and reused is
// false because the answer came over the fresh connection.
TEST_F(ClientTest, AReadIsRetriedByLibcurlAfterAReusedConnectionDies) {
  fake_->AddRoute(JsonRoute("GET", "/warm", 200, "{}"));
  Route lost = JsonRoute("GET", "/2.0/user", 200, "{}");
  lost.reply.drop = Drop::kCloseAfterRequest;
  lost.times = 1;
  fake_->AddRoute(lost);
  fake_->AddRoute(JsonRoute("GET", "/2.0/user", 200, R"({"second":true})"));
  auto client = MakeClient();
  ASSERT_TRUE(Get(*client, "/warm"));
  auto resp = Get(*client, "/2.0/user");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, R"({"second":true})");
  EXPECT_FALSE(resp->trace.reused);
}

TEST_F(ClientTest, ServesManyConcurrentRequests) {
  Route echo;
  echo.path = "/echo/*";
  // The reply repeats the request's path, so a response handed to the wrong thread is caught by
  // its body.
  echo.respond = [](const testbed::RecordedRequest& r) {
    testbed::Reply reply;
    reply.body = r.path;
    return reply;
  };
  fake_->AddRoute(echo);
  auto client = MakeClient();
  constexpr int kThreads = 16, kEach = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those variables
    // go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/echo/" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = Get(*client, path);
        if (resp && resp->status == 200 && resp->body == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(fake_->Requests().size(), static_cast<std::size_t>(kThreads * kEach));
  // Idle connections were reused rather than one opened per request.
  EXPECT_LT(fake_->ConnectionsAccepted(), kThreads * kEach);
}

// The approver decides only where to connect. The host from the URL still goes into SNI and the
// certificate check, so the connection succeeds although the address is a bare 127.0.0.1.
TEST_F(ClientTest, ApprovedAddressKeepsTheHostNameForTls) {
  fake_->AddRoute(JsonRoute("GET", "/file", 200, "content"));
  auto client = MakeClient();
  std::string seen_host;
  int seen_port = 0;
  Request req;
  req.url = std::string("https://") + testbed::kStorageHost + ":" + std::to_string(fake_->Port()) +
            "/file";
  req.approve_address = [&](const Context&, const std::string& host,
                            int port) -> Result<std::string> {
    seen_host = host;
    seen_port = port;
    return std::string("127.0.0.1");
  };
  // The same Request is sent twice in order to give the second one a chance to reuse the first
  // connection, which it must not take.
  for (int i = 0; i < 2; ++i) {
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "content");
    EXPECT_EQ(resp->trace.remote_address, "127.0.0.1");
    EXPECT_FALSE(resp->trace.reused);  // each such request has a connection of its own
  }
  EXPECT_EQ(seen_host, testbed::kStorageHost);
  EXPECT_EQ(seen_port, fake_->Port());
  auto log = fake_->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].sni, testbed::kStorageHost);
  EXPECT_EQ(log[0].Host(), testbed::kStorageHost);
  EXPECT_NE(log[0].connection, log[1].connection);
}

// The approver runs after the connection was asked for and before it is opened, so asked is 1
// while the fake accepts nothing.
TEST_F(ClientTest, AnAddressRefusalStopsBeforeAnyConnection) {
  Error refusal = Error::Msg("download redirect resolved to a blocked address");
  struct Case {
    const char* name;
    AddressApprover approve;
  };
  // The second case returns a name instead of an address. Accepting it would mean another lookup,
  // whose result the approver would not have seen. The first lambda holds refusal by reference, so
  // refusal has to outlive this list.
  std::vector<Case> cases = {
      {"refused",
       [&](const Context&, const std::string&, int) -> Result<std::string> {
         return Fail(refusal);
       }},
      {"not numeric",
       [](const Context&, const std::string&, int) -> Result<std::string> {
         return std::string("localhost");
       }},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookLog hooks;
    Request req;
    req.url = std::string("https://") + testbed::kStorageHost + ":" +
              std::to_string(fake_->Port()) + "/file";
    req.approve_address = c.approve;
    req.hooks = hooks.Hooks();
    auto resp = client->Do(Context::Background(), req);
    const TransportError& t = Failure(resp);
    EXPECT_EQ(t.Kind(), TransportErrorKind::kResolve);
    EXPECT_TRUE(t.NotSent());
    EXPECT_TRUE(t.Trace().NeverConnected());
    EXPECT_EQ(hooks.asked, 1);
    // Only this case has an approver error to find; it must stay in the chain so that a caller can
    // recognise its own refusal with Is.
    if (std::string(c.name) == "refused") {
      EXPECT_TRUE(resp.error().Is(refusal));
    }
  }
  EXPECT_EQ(fake_->ConnectionsAccepted(), 0);
}

// These requests fail before a connection is asked for, so sought is false and asked is 0, unlike
// a refused address, where asked is 1.
TEST_F(ClientTest, RefusesRequestsThatCannotBeBuilt) {
  auto client = MakeClient();
  struct Case {
    const char* name;
    Request req;
  };
  // Starts from a valid request and applies one edit, so each case fails for the one reason in its
  // name.
  auto make = [&](auto edit) {
    Request r;
    r.url = Url("/x");
    edit(r);
    return r;
  };
  // A space in the method or URL would split the request line, and a CRLF in a value would start a
  // new header field. The NUL case gives the length 3 explicitly, because a string built from the
  // literal alone would stop at "a" and be valid.
  std::vector<Case> cases = {
      {"method with a space", make([](Request& r) { r.method = "GE T"; })},
      {"empty method", make([](Request& r) { r.method = ""; })},
      {"header name with colon", make([](Request& r) { r.headers.Add("X:Y", "v"); })},
      {"header value with CRLF",
       make([](Request& r) { r.headers.Add("X", "v\r\nInjected: yes"); })},
      {"header value with NUL",
       make([](Request& r) { r.headers.Add("X", std::string("a\0b", 3)); })},
      {"ftp URL", make([](Request& r) { r.url = "ftp://127.0.0.1/x"; })},
      {"relative URL", make([](Request& r) { r.url = "/2.0/user"; })},
      {"URL with a space", make([](Request& r) { r.url = "https://127.0.0.1/a b"; })},
      {"HEAD with a body", make([](Request& r) {
         r.method = "HEAD";
         r.body = "x";
       })},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookLog hooks;
    c.req.hooks = hooks.Hooks();
    auto result = client->Do(Context::Background(), c.req);
    const TransportError& t = Failure(result);
    EXPECT_EQ(t.Kind(), TransportErrorKind::kInvalidRequest) << t.Text();
    EXPECT_TRUE(t.NotSent());
    EXPECT_FALSE(t.Trace().sought);
    EXPECT_EQ(hooks.asked, 0);
  }
  EXPECT_EQ(fake_->ConnectionsAccepted(), 0);
}

}  // namespace
}  // namespace quinda::httpx
