/*
 * Exercises the package download from end to end against small HTTP servers on this machine, and
 * its header rules against a transport that lives in memory. A test usually derives a request from
 * a body, chooses how the server answers, then runs the download into a path under the test root.
 * The checks look at the returned error, at whether a file exists at the destination, and at what
 * the server or transport saw. The server's answer must be chosen before the download starts,
 * because the handler reads it on another thread.
 */
#include "internal/macnative/download.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/sha256.hpp"
#include "internal/httpx/client.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::macnative {
namespace {

const std::string kOp = "0123456789abcdef0123456789abcdef";
// 5,004 bytes in all: 4 of prefix and 5,000 of filler. The length cases below are counted from
// this size.
const std::string kBody = "xar!" + std::string(5000, 'p');

// Size and digest are both computed from the body given here, so the request pins exactly those
// bytes. Passing a body other than the one the server sends is how a test makes the two disagree.
maintenance::Request updateFor(const std::string& body) {
  return maintenance::Request{
      std::string(maintenance::kRequestSchemaV2), "update", kOp, "1.2.3", sha256::HexDigest(body),
      static_cast<int64_t>(body.size()),          501};
}

// The download site on a local address, serving one package path.
class Site {
 public:
  // kLonger sends 5,005 bytes where the request pins 5,004. kChunked sends the body without a
  // Content-Length header.
  enum class Mode { kGood, kChunked, kRedirect, kGzip, kLonger, kNotFound };
  // Returns only once the server is running, so a test can connect at once and needs no retry.
  explicit Site(const std::string& host = "127.0.0.1") {
    server_.Get("/downloads/v1.2.3/quinda_1.2.3_macos.pkg",
                [this](const httplib::Request& req, httplib::Response& res) {
                  hits_++;
                  user_agent_ = req.get_header_value("User-Agent");
                  accept_encoding_ = req.get_header_value("Accept-Encoding");
                  switch (mode) {
                    case Mode::kGood:
                      res.set_content(body, "application/octet-stream");
                      break;
                    case Mode::kChunked:
                      res.set_chunked_content_provider("application/octet-stream",
                                                       [this](size_t, httplib::DataSink& sink) {
                                                         // The whole body goes out as one chunk, and done()
                                                         // then ends the stream. Without it the client could
                                                         // not tell where the body stops.
                                                         sink.write(body.data(), body.size());
                                                         sink.done();
                                                         return true;
                                                       });
                      break;
                    case Mode::kRedirect:
                      res.status = 302;
                      res.set_header("Location", "/elsewhere");
                      break;
                    case Mode::kGzip:
                      // Only the header claims compression; the bytes are the plain body. Size and
                      // digest would therefore match the pin, which leaves the header as the sole
                      // ground for refusal.
                      res.set_header("Content-Encoding", "gzip");
                      res.set_content(body, "application/octet-stream");
                      break;
                    case Mode::kLonger:
                      res.set_content(body + "!", "application/octet-stream");
                      break;
                    case Mode::kNotFound:
                      res.status = 404;
                      break;
                  }
                });
    server_.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      // Counted apart from hits_, so that a followed redirect shows up even though the first
      // request also reached the server.
      redirected_++;
      res.set_content(body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port(host == "127.0.0.1" ? host : "0.0.0.0");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    origin = "http://" + host + ":" + std::to_string(port_);
  }
  // Stopping makes the listening call return, so the join can finish. The join has to come before
  // the members go away: the thread uses server_, and destroying a thread that is still joinable
  // ends the program.
  ~Site() {
    server_.stop();
    thread_.join();
  }

  Mode mode = Mode::kGood;
  std::string body = kBody;
  std::string origin;
  int Hits() const { return hits_; }
  int Redirected() const { return redirected_; }
  std::string UserAgent() const { return user_agent_; }
  std::string AcceptEncoding() const { return accept_encoding_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // The counters are atomic because handlers raise them on server threads while the test thread
  // reads them.
  std::atomic<int> hits_{0};
  std::atomic<int> redirected_{0};
  std::string user_agent_;
  std::string accept_encoding_;
};

class DownloadTest : public ::testing::Test {
 protected:
  std::string dest() { return root.Real("/package.pkg"); }
  // The fixed empty environment keeps proxy variables of the machine running the tests out of the
  // download.
  DownloadSettings settingsFor(const Site& s) {
    DownloadSettings d;
    d.origin = s.origin;
    d.env = httpx::FixedEnvironment({});
    return d;
  }
  bool exists() { return std::filesystem::exists(dest()); }

  quinda::testing::TestRoot root;
};

TEST_F(DownloadTest, GoodPackage) {
  Site site;
  ASSERT_TRUE(Download(Context::Background(), dest(), updateFor(kBody), settingsFor(site)));
  std::ifstream in(dest());
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, kBody);
  struct stat st {};
  ASSERT_EQ(::stat(dest().c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so an extra bit
  // in any of them fails the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(site.UserAgent(), "Quinda-update/1");
  // httplib returns an empty string for an absent header, so this holds when the download asks for
  // no encoding.
  EXPECT_EQ(site.AcceptEncoding(), "");
}

// A missing length is no ground for refusal as long as the received bytes match the pinned size
// and digest.
TEST_F(DownloadTest, WithoutContentLength) {
  Site site;
  site.mode = Site::Mode::kChunked;
  EXPECT_TRUE(Download(Context::Background(), dest(), updateFor(kBody), settingsFor(site)));
}

TEST_F(DownloadTest, RefusalsLeaveNoFile) {
  struct Case {
    const char* name;
    Site::Mode mode;
    std::string request_body;  // what the request pins
  };
  // The wrong digest case pins a body with its last byte changed to q. Both bodies are 5,004 bytes
  // long, so the length check cannot catch it and the digest has to.
  const std::array cases = {
      Case{"redirect not followed", Site::Mode::kRedirect, kBody},
      Case{"compressed answer", Site::Mode::kGzip, kBody},
      Case{"one byte longer", Site::Mode::kLonger, kBody},
      Case{"wrong digest", Site::Mode::kGood, kBody.substr(0, kBody.size() - 1) + "q"},
      Case{"not found", Site::Mode::kNotFound, kBody},
  };
  for (const auto& c : cases) {
    // A fresh server for each case starts its counters at zero, so the redirect check speaks for
    // this case alone.
    Site site;
    site.mode = c.mode;
    auto st = Download(Context::Background(), dest(), updateFor(c.request_body), settingsFor(site));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(ErrPayload())) << c.name << ": " << st.error().Message();
    // This also guards the next case: the destination is shared, and a leftover file would make a
    // later download fail for another reason.
    EXPECT_FALSE(exists()) << c.name;
    EXPECT_EQ(site.Redirected(), 0) << c.name;
  }
}

TEST_F(DownloadTest, ChunkedBodyLongerThanPinned) {
  Site site;
  site.mode = Site::Mode::kChunked;
  // 5,009 bytes arrive against 5,004 pinned. No Content-Length announces the excess, so it can be
  // noticed only while or after the body is read.
  site.body = kBody + "extra";
  auto st = Download(Context::Background(), dest(), updateFor(kBody), settingsFor(site));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPayload()));
  EXPECT_FALSE(exists());
}

TEST_F(DownloadTest, ExistingFileIsNeverOverwritten) {
  Site site;
  root.File("/package.pkg", "earlier attempt", 0600);
  auto st = Download(Context::Background(), dest(), updateFor(kBody), settingsFor(site));
  ASSERT_FALSE(st);
  // An occupied destination says nothing about the package, so the error must be distinct from a
  // failed verification.
  EXPECT_FALSE(st.error().Is(ErrPayload()));
  std::ifstream in(dest());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "earlier attempt");
}

TEST_F(DownloadTest, ReconcileRequestRefusedBeforeAnyConnection) {
  Site site;
  // A reconcile request carries no version, digest or size, so there is no package to ask for. The
  // untouched hit counter shows that it is turned down before any traffic.
  maintenance::Request r{
      std::string(maintenance::kRequestSchemaV2), "reconcile", kOp, "", "", 0, 501};
  auto st = Download(Context::Background(), dest(), r, settingsFor(site));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(maintenance::ErrInvalidRequest()));
  EXPECT_EQ(site.Hits(), 0);
  Context done = Context::Background().WithCancel();
  // Canceled before the call, so the download must report the cancellation itself and must not
  // reach the server.
  done.Cancel();
  EXPECT_TRUE(Download(done, dest(), updateFor(kBody), settingsFor(site)).error().Is(Canceled()));
  EXPECT_EQ(site.Hits(), 0);
}

// The first IPv4 address of this machine that is not loopback, if any.
std::string localAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf)) == nullptr) continue;
    std::string s = buf;
    // The address is copied into a string of its own, so it outlives the list that is freed below.
    // The first match ends the loop.
    if (!s.starts_with("127.")) found = s;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(DownloadTest, ProxyInTheEnvironmentIsIgnored) {
  std::string addr = localAddress();
  if (addr.empty()) GTEST_SKIP() << "no non-loopback address to serve on";
  Site site(addr);
  // A proxy that accepts nothing: any request that used it would fail.
  auto env = httpx::FixedEnvironment({{"http_proxy", "http://127.0.0.1:9"},
                                      {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                      {"ALL_PROXY", "http://127.0.0.1:9"}});
  {
    // The control for this test: an ordinary client with the same environment must fail to reach
    // the site. Only then does the later success show that the download went around the proxy, and
    // not that the settings had no effect.
    httpx::ClientOptions o;
    o.env = env;
    httpx::Client proxied(o);
    httpx::Request probe;
    probe.url = site.origin + "/elsewhere";
    ASSERT_FALSE(proxied.Do(Context::Background(), probe)) << "the proxy setting is not in force";
  }
  DownloadSettings d = settingsFor(site);
  d.env = env;
  // The caller's own deadline lies well beyond the limit: without the limit
  // the download would end only there.
  auto st = Download(Context::Background().WithTimeout(std::chrono::seconds(30)), dest(),
                     updateFor(kBody), d);
  EXPECT_TRUE(st) << st.error().Message();
}

// A transport that answers with a prepared response and records the request.
class FakeTransport final : public PackageTransport {
 public:
  httpx::Response response;
  httpx::Request seen;
  int calls = 0;
  // Nothing goes over the network. The request is copied, so a test can inspect it after the
  // download has returned.
  Result<httpx::Response> Do(const Context&, const httpx::Request& request) override {
    ++calls;
    seen = request;
    return response;
  }
};

TEST_F(DownloadTest, ResponseHeaderRules) {
  struct Case {
    const char* name;
    httpx::Headers headers;
    bool ok;
  };
  const std::string len = std::to_string(kBody.size());
  // The body is the right one in every case and only the headers vary. With 5,004 bytes pinned,
  // announced lengths of 5,003 and 5,005 are both refused although the body would verify. The
  // identity encoding is refused too, while an empty encoding value counts as none.
  const std::array cases = {
      Case{"exact length", {{"Content-Length", len}}, true},
      Case{"no length", {}, true},
      Case{"length one less", {{"Content-Length", std::to_string(kBody.size() - 1)}}, false},
      Case{"length one more", {{"Content-Length", std::to_string(kBody.size() + 1)}}, false},
      Case{"length not a number", {{"Content-Length", "12x"}}, false},
      Case{"empty encoding", {{"Content-Encoding", ""}}, true},
      Case{"identity encoding", {{"Content-Encoding", "identity"}}, false},
  };
  for (const auto& c : cases) {
    FakeTransport t;
    t.response.status = 200;
    t.response.headers = c.headers;
    t.response.body = kBody;
    DownloadSettings d;
    // Never contacted, since the fake transport answers. It only has to appear in the URL checked
    // below, where the version is filled in twice.
    d.origin = "https://downloads.example";
    auto st = DownloadWithClient(Context::Background(), dest(), t, updateFor(kBody), d);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    EXPECT_EQ(exists(), c.ok) << c.name;
    // Accepted cases leave a file behind, and an existing destination is refused, so it has to go
    // before the next case.
    std::filesystem::remove(dest());
    EXPECT_EQ(t.seen.url, "https://downloads.example/downloads/v1.2.3/quinda_1.2.3_macos.pkg");
    EXPECT_EQ(t.seen.proxy, httpx::ProxyMode::kDirect);
    // 5,005 for the 5,004 pinned bytes: the one byte of room lets a body that is too long be told
    // from one that fits exactly.
    EXPECT_EQ(t.seen.max_body_bytes, static_cast<int64_t>(kBody.size()) + 1);
    EXPECT_EQ(t.seen.headers.Get("User-Agent"), "Quinda-update/1");
  }
}

// A host that takes the connection and the request and never answers: the
// download gives up once the response head is overdue, not at the caller's
// deadline, and leaves no file. The caller's deadline is far beyond the
// limit, and it is what ends a download that has no limit.
TEST_F(DownloadTest, SilentHostEndsAtTheHeaderLimit) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at zero for the system to choose, so it has to be read back before the
  // download can be pointed at it.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  constexpr auto kCallerDeadline = std::chrono::seconds(5);
  std::atomic<bool> accepted{false};
  std::thread host([&] {
    // A download that never connects leaves the host waiting only this long.
    pollfd incoming{listener, POLLIN, 0};
    if (::poll(&incoming, 1, static_cast<int>(kCallerDeadline.count() * 1000)) != 1) return;
    int conn = ::accept(listener, nullptr, nullptr);
    accepted = conn >= 0;
    char buf[4096];
    // Read the request and say nothing until the client hangs up.
    while (conn >= 0 && ::read(conn, buf, sizeof buf) > 0) {
    }
    if (conn >= 0) ::close(conn);
  });

  DownloadSettings d;
  d.origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  d.env = httpx::FixedEnvironment({});
  d.header_timeout = std::chrono::milliseconds(200);
  Context caller = Context::Background().WithTimeout(kCallerDeadline);
  auto st = Download(caller, dest(), updateFor(kBody), d);
  // Joined before the first assertion that could leave the test, because a thread still joinable
  // at scope exit would end the program. The join also settles the value of accepted.
  host.join();
  ::close(listener);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPayload())) << st.error().Message();
  EXPECT_FALSE(caller.Done()) << "the download ran until the caller's deadline of 5 s instead of "
                                "ending at its 200 ms header limit";
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(exists());
}

}  // namespace
}  // namespace quinda::macnative
