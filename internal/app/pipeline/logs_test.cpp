/*
 * Tests single range reads and whole follows of a step log, against answers scripted per method
 * and path in a fake server. The range tests call readLogBytes directly and check both the decoded
 * result and the headers of the recorded requests. The follow tests run the full loop, collecting
 * each piece passed to write and the final progress. In between, the pure helpers that classify
 * errors and cut UTF-8 text are checked with plain values.
 */
#include "internal/app/pipeline/logs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pipeline/testing.hpp"
#include "internal/httpx/transport_error.hpp"
#include "tests/support/client.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using testsupport::Answer;
using testsupport::JSONAnswer;

const std::string kLog = std::string(testing::kStepPath) + "/log";
// The three literals join into one JSON body, split inside the detail text and inside the key.
// Both are compared exactly, so an extra space at a joint would turn this answer into a rejected
// range.
constexpr const char* kEmptyRange =
    R"({"type":"error","error":{"message":"Bad request","detail":"Content range is empty: )"
    R"(cannot produce a valid Content-Range header","data":{"key":"file-service.request.)"
    R"(bad-request","arguments":{}}}})";

Answer Bytes(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.Set("Content-Type", "application/octet-stream");
  a.body = std::move(body);
  return a;
}

class LogRangeTest : public ::testing::Test {
 protected:
  // Goes to readLogBytes, not readLogRange: no margin for secrets is added, so the Range header
  // sent matches the arguments exactly.
  logRange Read(std::int64_t offset, std::int64_t limit, std::string_view log_uuid = "") {
    return readLogBytes(Context::Background(), s_, testing::kRunUUID, testing::kStepUUID, offset,
                        log_uuid, limit);
  }
  // Must stay declared before s_, whose initializer opens the session from it; members are
  // initialized in declaration order.
  testing::pipelineHarness h_;
  Session s_ = h_.OpenSession();
};

TEST_F(LogRangeTest, AsksForTheRangeAndTakesA206) {
  h_.bitbucket.On("GET", kLog, Bytes(206, "abc"));
  // The answer holds 3 of the 5 bytes asked for, which is no error: a log may end inside the
  // range.
  logRange got = Read(10, 5);
  ASSERT_FALSE(got.error) << got.error.Message();
  EXPECT_EQ(got.bytes, "abc");
  EXPECT_EQ(got.status, 206);
  // Both ends of a Range are inclusive, so offset 10 with limit 5 ends at 10 + 5 - 1 = 14.
  EXPECT_EQ(h_.bitbucket.Requests()[0].headers.Get("Range"), "bytes=10-14");
  EXPECT_EQ(h_.bitbucket.Requests()[0].headers.Get("Accept"), "*/*");

  // A log UUID switches the path from /log to /logs/ plus the UUID, with its braces
  // percent-encoded.
  h_.bitbucket.On("GET", std::string(testing::kStepPath) + "/logs/%7Bc%7D", Bytes(206, "x"));
  EXPECT_EQ(Read(0, 1, "{c}").bytes, "x");
}

TEST_F(LogRangeTest, AnswersWithoutBytes) {
  struct Case {
    Answer answer;
    int status;
  };
  // The empty-range 400 is the one status that gets rewritten, to 416. The body "missing" checks
  // that the text of a 404 is not taken for log bytes.
  const Case cases[] = {
      {JSONAnswer(kEmptyRange, 400), 416},
      {Bytes(416, ""), 416},
      {Bytes(404, "missing"), 404},
      {Bytes(304, ""), 304},
  };
  for (const Case& c : cases) {
    h_.bitbucket.On("GET", kLog, c.answer);
    logRange got = Read(0, 100);
    EXPECT_FALSE(got.error) << got.error.Message();
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.status, c.status);
  }
}

TEST_F(LogRangeTest, AServerThatIgnoresRange) {
  const std::string log(1500, 'x');
  h_.bitbucket.On("GET", kLog, Bytes(200, log));
  EXPECT_EQ(Read(0, 2000).bytes.size(), 1500u);
  // Offset 1000 plus limit 1000 fits the window, so the first 1000 of the 1500 bytes are cut off
  // and 500 remain.
  logRange tail = Read(1000, 1000);
  ASSERT_FALSE(tail.error);
  EXPECT_EQ(tail.bytes.size(), 500u);
  // The log ends at 1500, before offset 1600, which gives no bytes rather than an error.
  EXPECT_EQ(Read(1600, 100).bytes, "");
  // Beyond the bounded window the bytes before the offset cannot be skipped.
  logRange far = Read(33554000, 1000);
  // 33554000 + 1000 = 33555000 exceeds kMaxLogReadBytes, 33554432, so a 200 at this offset is
  // refused instead of cut.
  EXPECT_EQ(
      FailureOf(far.error),
      (Failure{"log_range_ignored",
               "log server ignored Range at an offset beyond the bounded fallback window", 7}));
}

TEST_F(LogRangeTest, Refusals) {
  h_.bitbucket.On("GET", kLog, JSONAnswer(R"({"error":{"message":"bad"}})", 400));
  logRange rejected = Read(0, 10);
  EXPECT_EQ(FailureOf(rejected.error),
            (Failure{"pipeline_log_range_rejected",
                     "Bitbucket rejected the requested log byte range", 7}));
  EXPECT_EQ(rejected.status, 400);

  h_.bitbucket.On("GET", kLog, Bytes(206, "0123456789"));
  EXPECT_EQ(FailureOf(Read(0, 5).error),
            (Failure{"log_range_violated", "log server returned more bytes than requested", 7}));

  const Failure invalid{"invalid_range", "range: invalid or overflowing log byte range", 2};
  EXPECT_EQ(FailureOf(Read(-1, 5).error), invalid);
  EXPECT_EQ(FailureOf(Read(0, 0).error), invalid);
  // The check compares the offset with max - limit, so it finds the overflow without computing a
  // sum that would itself overflow.
  EXPECT_EQ(FailureOf(Read(std::numeric_limits<std::int64_t>::max(), 1).error), invalid);
}

// A log Bitbucket redirects to its file storage is fetched there without the
// credential, with the same Range.
TEST_F(LogRangeTest, CrossOriginRedirectKeepsRangeAndDropsTheCredential) {
  testsupport::FakeSender storage;
  storage.On("GET", "https://storage.example.com/log/1?sig=1", Bytes(206, "tail"));
  bitbucket::ClientOptions options;
  options.send = h_.bitbucket.Sender();
  options.download.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"203.0.113.9"};
  };
  options.download.blocked = [](std::string_view) { return false; };
  options.download.send = storage.Sender();
  // Replaces the session's client: API requests still reach the harness, while the redirected
  // download goes to the second fake sender.
  s_.Client =
      bitbucket::Client::New("test", std::make_shared<testsupport::BearerCredential>(), options);
  Answer moved{302, {}, "", {}};
  moved.headers.Set("Location", "https://storage.example.com/log/1?sig=1");
  h_.bitbucket.On("GET", kLog, moved);
  logRange got = Read(100, 50);
  ASSERT_FALSE(got.error) << got.error.Message();
  EXPECT_EQ(got.bytes, "tail");
  ASSERT_EQ(storage.Requests().size(), 1u);
  EXPECT_FALSE(storage.Requests()[0].headers.Get("Authorization").has_value());
  EXPECT_EQ(storage.Requests()[0].headers.Get("Range"), "bytes=100-149");
  // Shows that the first request did carry the credential, so its absence at the storage host
  // comes from the redirect.
  EXPECT_EQ(h_.bitbucket.Requests()[0].headers.Get("Authorization"), "Bearer test-token");
}

TEST(LogEmptyRange, OnlyTheServicesOwnAnswer) {
  EXPECT_TRUE(bitbucketEmptyContentRange(kEmptyRange));
  // The right shape is not enough: the key and the detail must both hold the service's exact
  // texts.
  EXPECT_FALSE(bitbucketEmptyContentRange(R"({"error":{"detail":"x","data":{"key":"y"}}})"));
  EXPECT_FALSE(bitbucketEmptyContentRange("not json"));
  EXPECT_FALSE(bitbucketEmptyContentRange("[]"));
}

TEST(LogFollowRetry, WhatMayBeTriedAgain) {
  auto retryable = clierr::New("upstream_http_503", "x", 7);
  retryable->Retryable = true;
  EXPECT_TRUE(retryableLogFollowError(clierr::ToError(retryable)));
  EXPECT_FALSE(retryableLogFollowError(clierr::ToError(clierr::New("upstream_http_403", "x", 4))));
  EXPECT_FALSE(retryableLogFollowError(Error()));
  EXPECT_FALSE(retryableLogFollowError(Canceled()));
  // The deadline is found through the record that wraps it, so wrapping a stop does not make it
  // retryable.
  EXPECT_FALSE(
      retryableLogFollowError(clierr::ToError(clierr::Wrap("x", "y", 7, DeadlineExceeded()))));
  Error network(std::make_shared<httpx::TransportError>(
      httpx::TransportErrorKind::kConnect, true, httpx::ConnectionTrace{}, 7, "refused", Error()));
  EXPECT_TRUE(
      retryableLogFollowError(clierr::ToError(clierr::Wrap("transport_error", "x", 7, network))));
}

TEST(LogFollowText, CompleteCharactersOnly) {
  struct Case {
    std::string bytes;
    std::size_t want;
  };
  // In "a\xe2\x82" the lead byte is 2 from the end but needs 3 bytes, so the cut falls before it,
  // at 3 - 2 = 1.
  const Case cases[] = {
      {"abc", 3},
      {"ab\xc3", 2},
      {"ab\xc3\xa9", 4},
      {"a\xe2\x82", 1},
      {"a\xe2\x82\xac", 4},
      {"a\xf0\x9f\x98", 1},
      {"\xf0\x9f\x98\x80", 4},
      {"a\x80\x80\x80", 4},  // stray continuation bytes are not held
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(completeUTF8Prefix(c.bytes), c.want) << c.bytes;
}

class LogFollowTest : public ::testing::Test {
 protected:
  // Follows without secrets unless the options name some: the login of the
  // harness, and of every test before, is remembered by the process.
  Status Follow(logFollowOptions options) {
    pipelinex::Pipeline run;
    run.uuid = testing::kRunUUID;
    options.interval = std::chrono::milliseconds(1);
    // An empty mask makes the lookahead 0, so reads ask for no bytes beyond maxBytes.
    if (!options.secrets) options.secrets = std::make_shared<const security::SecretMask>();
    return followPipelineLog(
        Context::Background(), s_, run, testing::kStepUUID, options,
        [this](std::string_view b) {
          // Copies the piece, because the view points into the follow's pending buffer, which is
          // erased from once write returns.
          writes_.emplace_back(b);
          return Status{};
        },
        progress_);
  }
  testing::pipelineHarness h_;
  Session s_ = h_.OpenSession();
  std::vector<std::string> writes_;
  logFollowProgress progress_;
};

TEST_F(LogFollowTest, StopsAtTheByteLimit) {
  // The first piece asks for the whole limit; nothing more is asked for.
  h_.bitbucket.On("GET", kLog, Bytes(206, std::string(10, 'x')));
  logFollowOptions o;
  o.maxBytes = 10;
  Status s = Follow(o);
  // The limit is found at the top of the next round, before another read and without asking
  // whether the run completed.
  EXPECT_EQ(FailureOf(s), (Failure{"log_follow_byte_limit", "log follow reached byte limit", 8}));
  EXPECT_THAT(writes_, ::testing::ElementsAre(std::string(10, 'x')));
  EXPECT_EQ(progress_.offset, 10);
}

TEST_F(LogFollowTest, KeepsASplitCharacterForTheNextPiece) {
  // "é" split between two answers, then the run completes.
  h_.bitbucket.OnSequence("GET", kLog,
                          {Bytes(206, "caf\xc3"), Bytes(206, "\xa9!"), Bytes(416, "")});
  h_.bitbucket.On("GET", testing::kRunPath,
                  JSONAnswer(testing::RunJSON("COMPLETED", "SUCCESSFUL")));
  logFollowOptions o;
  o.wholeCharacters = true;
  ASSERT_TRUE(Follow(o));
  EXPECT_THAT(writes_, ::testing::ElementsAre("caf", "\xc3\xa9!"));
  EXPECT_EQ(progress_.offset, 6);
  // Three bytes are written and one is held, so the next read starts at 3 + 1 = 4 and ends at 4 +
  // 262144 - 1.
  EXPECT_EQ(h_.bitbucket.Requests()[1].headers.Get("Range"), "bytes=4-262147");
}

TEST_F(LogFollowTest, PollsAMissingLogUntilTheRunCompletes) {
  h_.bitbucket.On("GET", kLog, Bytes(404, ""));
  // The state is asked for after each empty read. Its case does not matter, and a failed run still
  // ends the follow without an error.
  h_.bitbucket.OnSequence("GET", testing::kRunPath,
                          {JSONAnswer(testing::RunJSON("IN_PROGRESS")),
                           JSONAnswer(testing::RunJSON("completed", "FAILED"))});
  ASSERT_TRUE(Follow({}));
  EXPECT_TRUE(writes_.empty());
}

TEST_F(LogFollowTest, IdleLimit) {
  h_.bitbucket.On("GET", kLog, JSONAnswer(kEmptyRange, 400));
  h_.bitbucket.On("GET", testing::kRunPath, JSONAnswer(testing::RunJSON("IN_PROGRESS")));
  logFollowOptions o;
  // Empty answers never move the time of the last data, so the idle limit runs from the start and
  // ends the follow long before the ten-minute total.
  o.idleTime = std::chrono::milliseconds(20);
  EXPECT_EQ(FailureOf(Follow(o)),
            (Failure{"log_follow_idle_timeout", "log follow reached idle-time limit", 8}));
}

}  // namespace
}  // namespace quinda::app
