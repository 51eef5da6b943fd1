// The bounds of `quinda mcp serve` under floods: calls behind a held gate,
// the queues' bound, costly messages, and pings nobody reads.
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cmd/quinda/mcp_fake_e2e_testing.hpp"

namespace quinda::testbed::e2e {
namespace {

// A number of /proc/PID/status ("Threads") or the sum of two of /proc/PID/stat
// (user and system clock ticks).
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}
long cpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes of address space: no limit can be set.
constexpr rlim_t kFloodAddressSpace = 0;
#else
constexpr rlim_t kFloodAddressSpace = rlim_t{3} << 30;
#endif

// A thousand calls at once while the first holds the gate: the server keeps a
// bounded number of threads that sleep while they wait, still answers a ping
// and a cancellation at once, and then answers every other call exactly once.
TEST_F(MCPServeFakeE2E, AFloodOfCallsIsAnsweredOnceEachWithBoundedThreads) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kFloodAddressSpace);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  std::string flood;
  for (int id = 2; id <= 1000; ++id) flood += contextGet(std::to_string(id));
  server.Send(flood + R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "\n");
  // Every call before the ping has been read; none can answer yet.
  EXPECT_EQ(server.Line(), R"({"jsonrpc":"2.0","id":"p","result":{}})") << server.Err();
  EXPECT_LE(procStatus(server.Pid(), "Threads"), 32);
  const long before = cpuTicks(server.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Waiting calls use no processor time (ticks of 10 ms).
  EXPECT_LE(cpuTicks(server.Pid()) - before, 10);

  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  std::multiset<std::string> answered;
  for (int i = 2; i <= 1000; ++i) {
    json::Value reply = ParseOrNull(server.Line());
    const json::Value* id = reply.Find("id");
    if (id == nullptr) break;
    EXPECT_NE(reply.Find("result"), nullptr) << json::Write(reply);
    answered.insert(json::Write(*id));
  }
  std::multiset<std::string> all;
  for (int id = 2; id <= 1000; ++id) all.insert(std::to_string(id));
  EXPECT_EQ(answered, all);
  server.CloseInput();
  EXPECT_EQ(server.Line(), "");  // the cancelled call is never answered
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

// While calls wait for the gate on every request worker, the maintenance
// tools, which take no gate, are still answered at once.
TEST_F(MCPServeFakeE2E, TheMaintenanceToolsNeverWaitBehindTheGate) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  std::string waiting;
  for (int id = 2; id <= 13; ++id) waiting += contextGet(std::to_string(id));
  server.Send(waiting);
  for (const char* tool : {"update_status", "uninstall_preview"}) {
    server.Send(R"({"jsonrpc":"2.0","id":")" + std::string(tool) +
                R"(","method":"tools/call","params":{"name":")" + tool +
                R"(","arguments":{}}})"
                "\n");
    EXPECT_THAT(server.Line(std::chrono::seconds(20)),
                ::testing::HasSubstr(R"("id":")" + std::string(tool) + R"(","result")"))
        << server.Err();
  }
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  std::set<std::string> answered;
  for (int i = 2; i <= 13; ++i) {
    json::Value reply = ParseOrNull(server.Line());
    if (reply.Find("id") == nullptr) break;
    answered.insert(json::Write(*reply.Find("id")));
  }
  EXPECT_EQ(answered.size(), 12u);
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
}

// Calls that wait for the gate run, and reach Bitbucket, in the order they
// arrived, once the call that held it ends.
TEST_F(MCPServeFakeE2E, WaitingCallsReachBitbucketInTheOrderTheyArrived) {
  SeedV1Login();
  const std::string prs = "/2.0/repositories/acme/app/pullrequests/";
  for (int n = 2; n <= 7; ++n) {
    Route r = JsonRoute("GET", prs + std::to_string(n), 200, "{}");
    r.reply.delay = std::chrono::milliseconds(20);
    bed_->Fake().AddRoute(r);
  }
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home());
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  std::string waiting;
  for (int n = 2; n <= 7; ++n) {
    waiting +=
        R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
        R"(,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":)" +
        std::to_string(n) + "}}}\n";
  }
  server.Send(waiting);
  // Time for the six calls to reach the gate behind the held one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  for (int n = 2; n <= 7; ++n) {
    EXPECT_THAT(server.Line(std::chrono::seconds(20)), ::testing::HasSubstr(R"("result")"))
        << server.Err();
  }
  std::vector<std::string> asked;
  for (const std::string& line : RequestLines(bed_->Fake(), false)) {
    if (line.find(prs) != std::string::npos) asked.push_back(line.substr(line.rfind('/') + 1));
  }
  EXPECT_THAT(asked, ::testing::ElementsAre("1", "2", "3", "4", "5", "6", "7"));
  server.CloseInput();
  EXPECT_TRUE(WIFEXITED(server.Wait()));
}

// The two tests of the server's bounds measure its memory, which only the
// release build shows as shipped: a sanitizer keeps freed memory, a debug
// build is slow with the data they send.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = true;
#else
constexpr bool kMemoryMeasured = false;
#endif
constexpr const char* kMeasuredElsewhere = "the server's memory is measured in the release build";
// The limit on the server's address space there: far below what holding
// all they send would take.
constexpr rlim_t kBoundedAddressSpace = rlim_t{1024} << 20;
// What the server may take in memory beyond what it had once initialized,
// in kB: the bounds of what it holds, with room for the allocator.
constexpr long kBoundedGrowthKB = 128 << 10;

// Every request worker waits behind a call that holds the gate, and 96 calls
// of 4 MiB each follow: those the queue cannot take are refused at once, the
// server's memory stays within its bounds, and once the gate is free every
// call it took is answered.
TEST_F(MCPServeFakeE2E, CallsPastTheQueuesBoundAreRefusedAndTheServerLives) {
  if (!kMemoryMeasured) GTEST_SKIP() << kMeasuredElsewhere;
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kBoundedAddressSpace);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  const long before = procStatus(server.Pid(), "VmHWM");
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  std::string waiting;
  for (int id = 2; id <= 8; ++id) waiting += contextGet(std::to_string(id));
  server.Send(waiting);
  const std::string big = R"({"padding":")" + std::string(4 << 20, 'x') + R"("})";
  for (int id = 100; id < 196; ++id) server.Send(contextGet(std::to_string(id), big));
  server.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  std::set<std::string> refused, answered;
  for (;;) {
    json::Value reply = ParseOrNull(server.Line());
    const json::Value* id = reply.Find("id");
    ASSERT_NE(id, nullptr) << server.Err();
    if (json::Write(*id) == R"("p")") break;
    EXPECT_EQ(At(reply, "error.code"), "-32603") << json::Write(reply).substr(0, 300);
    refused.insert(json::Write(*id));
  }
  EXPECT_TRUE(server.Alive()) << server.Err();
  EXPECT_LT(procStatus(server.Pid(), "VmHWM") - before, kBoundedGrowthKB);
  EXPECT_GT(refused.size(), 0u);
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  for (size_t i = refused.size(); i < 7 + 96; ++i) {
    json::Value reply = ParseOrNull(server.Line());
    const json::Value* id = reply.Find("id");
    ASSERT_NE(id, nullptr) << server.Err();
    EXPECT_NE(reply.Find("result"), nullptr) << json::Write(reply).substr(0, 300);
    answered.insert(json::Write(*id));
  }
  EXPECT_EQ(answered.size() + refused.size(), 7u + 96u);
  EXPECT_GT(answered.size(), 7u);  // some of the large calls were taken
  server.CloseInput();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

// Pings, each padded to the given size, one after another.
std::string pingsOf(size_t count, size_t pad) {
  const std::string meta = R"(,"params":{"_meta":{"pad":")" + std::string(pad, 'x') + R"("}}})";
  std::string pings;
  pings.reserve(count * (meta.size() + 40));
  for (size_t id = 1; id <= count; ++id) {
    pings += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping")" + meta + "\n";
  }
  return pings;
}

// The agent's side of a flood of pings: writes them on a thread of its own
// while reading nothing, and tells, once the agent's writes stop moving,
// whether the server stopped reading before the end.
class pingFlood {
 public:
  pingFlood(rawServe& server, size_t count, size_t pad)
      : server_(server), count_(count), pings_(pingsOf(count, pad)) {
    agent_ = std::thread([this] { server_.Send(pings_, &sent_); });
  }
  ~pingFlood() {
    if (agent_.joinable()) Finish();
  }
  // Whether the server held the agent back: it stopped reading before the end.
  ::testing::AssertionResult HeldBack() {
    for (size_t seen = 0;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (sent_ == seen || sent_ == pings_.size()) break;
      seen = sent_;
    }
    if (sent_ < pings_.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the server read all " << pings_.size() << " bytes of " << count_ << " pings";
  }
  // Reads every answer and gives the last; a server that answers no more is
  // killed, as it would leave the agent's write blocked.
  std::string Finish() {
    const std::string last = server_.SkipLines(count_);
    if (last.empty()) ::kill(server_.Pid(), SIGKILL);
    agent_.join();
    return last;
  }
  std::string LastAnswer() const {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(count_) + R"(,"result":{}})";
  }

 private:
  rawServe& server_;
  size_t count_;
  std::string pings_;
  std::atomic<size_t> sent_{0};
  std::thread agent_;
};

// What the server may take in resident memory at its peak, whatever an
// agent sends (the figure the README states).
constexpr long kPeakResidentKB = 256 << 10;

// Behind a call that holds the gate, floods of what costs the most once
// parsed: long strings, arrays of small values, deep nesting and many
// queued calls, all under a tight address-space limit. The server lives,
// answers every request once (a refusal by its id, a nesting past the
// parser's depth as a parse error), answers a final ping, and stays within
// its stated peak.
TEST_F(MCPServeFakeE2E, FloodsOfCostlyMessagesLeaveTheServerWithinItsPeak) {
  if (!kMemoryMeasured) GTEST_SKIP() << kMeasuredElsewhere;
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kBoundedAddressSpace);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(holdTheGate(*bed_, server));
  auto withParams = [](int id, const std::string& extra) {
    return R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"context_get",)"
           R"("arguments":{},"extra":)" +
           extra + R"(},"id":)" + std::to_string(id) + "}\n";
  };
  std::string zeros = "[0";
  while (zeros.size() < (4u << 20)) zeros += ",0";
  zeros += "]";
  const std::string text = '"' + std::string(4 << 20, 'x') + '"';
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string* const kinds[] = {&text, &zeros, &deep, &zeros};
  int id = 100, sent = 0, deepSent = 0;
  for (int round = 0; round < 6; ++round) {
    for (const std::string* extra : kinds) {
      server.Send(withParams(id++, *extra));
      ++sent;
      deepSent += extra == &deep;
    }
  }
  for (int i = 0; i < 2000; ++i, ++sent) server.Send(contextGet(std::to_string(id++)));
  server.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  std::set<std::string> ids;
  int parseErrors = 0, results = 0;
  auto take = [&](const std::string& line) {
    json::Value reply = ParseOrNull(line);
    const json::Value* rid = reply.Find("id");
    if (rid == nullptr) return false;
    if (rid->IsNull()) {
      EXPECT_EQ(At(reply, "error.code"), "-32700") << line.substr(0, 300);
      ++parseErrors;
    } else {
      EXPECT_TRUE(ids.insert(json::Write(*rid)).second)
          << "answered twice: " << line.substr(0, 300);
      results += reply.Find("result") != nullptr;
    }
    return true;
  };
  for (;;) {
    const std::string line = server.Line();
    ASSERT_TRUE(take(line)) << line.substr(0, 300) << server.Err();
    if (ids.contains(R"("p")")) break;
  }
  EXPECT_TRUE(server.Alive()) << server.Err();
  EXPECT_LT(procStatus(server.Pid(), "VmHWM"), kPeakResidentKB);
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
              "\n");
  while (static_cast<int>(ids.size()) - 1 + parseErrors < sent) {
    const std::string line = server.Line();
    ASSERT_TRUE(take(line)) << "answers missing after " << ids.size() << server.Err();
  }
  EXPECT_EQ(parseErrors, deepSent);
  EXPECT_GE(results, 2000);  // every small call, at least
  EXPECT_LT(procStatus(server.Pid(), "VmHWM"), kPeakResidentKB);
  server.CloseInput();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

TEST_F(MCPServeFakeE2E, AFloodOfPingsThatNobodyReadsIsHeldBack) {
  if (!kMemoryMeasured) GTEST_SKIP() << kMeasuredElsewhere;
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kBoundedAddressSpace);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  const long before = procStatus(server.Pid(), "VmHWM");
  // Pings of 1 kB each, 32 MB of them.
  pingFlood flood(server, 32 << 10, 940);
  EXPECT_TRUE(flood.HeldBack());
  EXPECT_TRUE(server.Alive()) << server.Err();
  // The 16 MiB of input the reader may hold, and room for its buffer and the
  // allocator; holding all 32 MB sent is well past it.
  EXPECT_LT(procStatus(server.Pid(), "VmHWM") - before, long{20} << 10);
  EXPECT_EQ(flood.Finish(), flood.LastAnswer()) << server.Err();
  server.CloseInput();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

// Pings of 16 kB each, far fewer than the lines the server may hold: what
// holds the agent back is the bound on the bytes the server holds, about 16 MB
// of the 32 MB sent, since its small output pipe takes few of the answers.
TEST_F(MCPServeFakeE2E, AFloodOfLargePingsIsHeldBackByTheBytesHeld) {
  SeedV1Login();
  rawServe server(V1File(kServeRepoUUID), QuindaEnvironment(kToken), bed_->Home(),
                  kMemoryMeasured ? kBoundedAddressSpace : 0);
  server.Send(kInitialize);
  ASSERT_THAT(server.Line(), ::testing::HasSubstr(R"("id":0,"result")")) << server.Err();
  server.ShrinkOutput();
  const long before = procStatus(server.Pid(), "VmHWM");
  pingFlood flood(server, 2 << 10, 16 << 10);
  EXPECT_TRUE(flood.HeldBack());
  EXPECT_TRUE(server.Alive()) << server.Err();
  if (kMemoryMeasured) {
    EXPECT_LT(procStatus(server.Pid(), "VmHWM") - before, kBoundedGrowthKB / 4);
  }
  EXPECT_EQ(flood.Finish(), flood.LastAnswer()) << server.Err();
  server.CloseInput();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Err();
}

}  // namespace
}  // namespace quinda::testbed::e2e
