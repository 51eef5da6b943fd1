/*
 * Tests the snapshot guard from the inside out: the validation rules and the stale message first,
 * then opening and closing a review read against stubbed pull request answers, then the path from
 * command-line flags to an expected snapshot. It also covers diffTextRange, which cuts a byte
 * range out of a diff without splitting a character. The Snapshot() helper and the default
 * PullRequestJSON() describe the same state, and several tests rely on the two being equal.
 */
#include "internal/app/pr/snapshot.hpp"

#include <gtest/gtest.h>

#include "internal/app/pr/testing.hpp"
#include "internal/cli/execute.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using testing::kDestinationHash;
using testing::kPR42;
using testing::kPRRepoUUID;
using testing::kSourceHash;
using testing::PullRequestJSON;
using testsupport::JSONAnswer;

const Failure kInvalidSnapshot{
    "invalid_snapshot", "snapshot: use the complete, unchanged snapshot returned by a review read",
    2};

// The defaults form a valid snapshot of pull request 42, so a case only names what it changes.
// Parameters are positional: changing the id means passing the three values before it.
prx::ReviewSnapshot Snapshot(std::string source = kSourceHash,
                             std::string destination = kDestinationHash,
                             std::string uuid = kPRRepoUUID, int64_t id = 42) {
  prx::ReviewSnapshot s;
  s.repository_uuid = std::move(uuid);
  s.pull_request_id = id;
  s.source_hash = std::move(source);
  s.destination_hash = std::move(destination);
  return s;
}

TEST(ValidateSnapshot, Table) {
  struct Case {
    const char* name;
    prx::ReviewSnapshot snapshot;
    bool valid;
  };
  // The helper has no parameter for the schema, so this one field is changed by hand.
  prx::ReviewSnapshot wrongSchema = Snapshot();
  wrongSchema.schema_version = "quinda.review-snapshot.v2";
  // Hash lengths are tried on both sides of each limit: 12 and 64 pass, 11 and 65 fail. Each
  // failing case breaks one rule and leaves the other fields valid, yet all give the same failure,
  // so the case name is what tells them apart.
  const Case cases[] = {
      {"12 digits", Snapshot(std::string(12, 'a'), std::string(12, '0')), true},
      {"64 digits", Snapshot(std::string(64, 'f'), std::string(64, '9')), true},
      {"11 digits", Snapshot(std::string(11, 'a')), false},
      {"65 digits", Snapshot(kSourceHash, std::string(65, 'b')), false},
      {"upper-case hash", Snapshot("AAAAAAAAAAAA"), false},
      {"not hexadecimal", Snapshot("gggggggggggg"), false},
      {"upper-case UUID",
       Snapshot(kSourceHash, kDestinationHash, "{11111111-2222-3333-4444-55555555555A}"), false},
      {"UUID without braces",
       Snapshot(kSourceHash, kDestinationHash, "11111111-2222-3333-4444-555555555555"), false},
      {"UUID with misplaced dash",
       Snapshot(kSourceHash, kDestinationHash, "{111111112-222-3333-4444-555555555555}"), false},
      {"id 0", Snapshot(kSourceHash, kDestinationHash, kPRRepoUUID, 0), false},
      {"other schema", wrongSchema, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(validateSnapshot(c.snapshot)), c.valid ? Failure{} : kInvalidSnapshot)
        << c.name;
  }
  EXPECT_TRUE(validateSnapshot(std::nullopt));
}

// An empty string and an id of 0 are what missing metadata turns into. The destination hash is
// kept, to show that known values are still printed beside the unavailable ones.
TEST(StaleSnapshot, DescribesBothAndShowsMissingValuesAsUnavailable) {
  prx::ReviewSnapshot observed = Snapshot("", kDestinationHash, "", 0);
  Error e = staleSnapshot(Snapshot(), observed);
  const clierr::Error& r = testsupport::MustRecord(e);
  EXPECT_EQ(r.Code, "stale_review_snapshot");
  EXPECT_EQ(r.ExitCode, 6);
  EXPECT_EQ(r.Outcome, "not_sent");
  EXPECT_EQ(r.Message,
            "Review snapshot changed: expected repository UUID {11111111-2222-3333-4444-"
            "555555555555}, PR ID 42, source hash aaaaaaaaaaaa, destination hash bbbbbbbbbbbb; "
            "observed repository UUID unavailable, PR ID unavailable, source hash unavailable, "
            "destination hash bbbbbbbbbbbb. Start a fresh context and review the changes before "
            "publishing findings.");
  EXPECT_EQ(r.Reconciliation, std::vector<std::string>{kStaleSnapshotAdvice});
}

TEST(DiffTextRange, Table) {
  // One ASCII letter and one two-byte character.
  const std::string diff = "a\xc3\xa9";
  struct Case {
    int64_t offset, limit;
    std::string text;
    int64_t start, end;
    std::string code;
  };
  // The diff is three bytes: a at 0 and the two-byte character at 1 and 2. From 0 with limit 2 the
  // cut would fall inside that character, so the range shrinks to end at 1. Offset 2 is inside it
  // and is refused, while offset 1 is a valid start but limit 1 cannot hold it. Offsets 3 and 5
  // are at or past the end and give an empty range at 3, which is no error.
  const Case cases[] = {
      {0, 2, "a", 0, 1, ""},
      {2, 1, "", 0, 0, "diff_offset_invalid"},
      {1, 1, "", 0, 0, "diff_limit_too_small"},
      {1, 2, "\xc3\xa9", 1, 3, ""},
      {5, 1, "", 3, 3, ""},
      {3, 9, "", 3, 3, ""},
      {0, 99, diff, 0, 3, ""},
  };
  for (const Case& c : cases) {
    auto got = diffTextRange(diff, c.offset, c.limit);
    if (!c.code.empty()) {
      ASSERT_FALSE(got) << c.offset << "," << c.limit;
      EXPECT_EQ(testsupport::MustRecord(got.error()).Code, c.code);
      continue;
    }
    ASSERT_TRUE(got) << c.offset << "," << c.limit;
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->start, c.start);
    EXPECT_EQ(got->end, c.end);
  }
  // The message names the width of the character at the offset, 2 bytes here, so the caller knows
  // which limit would work.
  auto small = diffTextRange(diff, 1, 1);
  EXPECT_EQ(testsupport::MustRecord(small.error()).Message,
            "Limit cannot fit the next UTF-8 character; minimum required is 2 bytes.");
  // The byte 0xFF cannot occur in UTF-8, so this diff is refused for its encoding although offset
  // and limit are fine.
  EXPECT_EQ(FailureOf(diffTextRange("\xff", 0, 1).error()),
            (Failure{"diff_encoding_unsupported",
                     "Diff is not valid UTF-8. Read exact bytes using quinda pr diff with --output "
                     "raw piped to a file.",
                     2}));
}

// Members are initialised in the order they are declared, and s_ is opened from h_, so h_ has to
// stay above it.
class ReviewReadTest : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
  testing::prHarness h_;
  Session s_ = h_.OpenSession();
};

// The first answer has the session's repository UUID and is addressed by commit range with
// topic=true. The second has another UUID, so the same call yields the pull request's own path and
// no query. The two opens must keep this order, since the answers are handed out in sequence.
TEST_F(ReviewReadTest, ModesFollowTheRepositoriesOfBothSides) {
  h_.bitbucket.OnSequence("GET", kPR42,
                          {JSONAnswer(PullRequestJSON()),
                           JSONAnswer(PullRequestJSON(kSourceHash, kDestinationHash,
                                                      "{99999999-2222-3333-4444-555555555555}"))});
  auto same = beginReviewRead(ctx_, s_, 42, std::nullopt);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->Mode, "immutable_comparison");
  EXPECT_EQ(same->Snapshot, Snapshot());
  auto target = reviewContentTarget(s_, "diff", *same);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->path, "/2.0/repositories/ws/repo/diff/aaaaaaaaaaaa..bbbbbbbbbbbb");
  EXPECT_EQ(target->query, (bitbucket::QueryValues{{"topic", {"true"}}}));

  auto fork = beginReviewRead(ctx_, s_, 42, std::nullopt);
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->Mode, "observed_heads");
  target = reviewContentTarget(s_, "diffstat", *fork);
  EXPECT_EQ(target->path, std::string(kPR42) + "/diffstat");
  EXPECT_FALSE(target->query);
}

// The same answer without a source hash gives two different failures. With no expectation the
// metadata is merely unavailable; with one, the missing hash counts as a change from what was
// reviewed, because the expectation is compared before the metadata is validated.
TEST_F(ReviewReadTest, ExpectationsAndUnavailableMetadata) {
  const std::string noSource =
      R"({"id":42,"source":{"commit":{}},"destination":{"commit":{"hash":"bbbbbbbbbbbb"}}})";
  h_.bitbucket.On("GET", kPR42, JSONAnswer(noSource));
  auto unavailable = beginReviewRead(ctx_, s_, 42, std::nullopt);
  EXPECT_EQ(FailureOf(unavailable.error()),
            (Failure{"review_snapshot_unavailable",
                     "PR metadata did not provide a valid repository UUID, PR ID and both commit "
                     "hashes; start a fresh context when this metadata is available",
                     6}));
  auto stale = beginReviewRead(ctx_, s_, 42, Snapshot());
  ASSERT_FALSE(stale);
  EXPECT_EQ(testsupport::MustRecord(stale.error()).Code, "stale_review_snapshot");
  EXPECT_NE(testsupport::MustRecord(stale.error())
                .Message.find("observed repository UUID " + std::string(kPRRepoUUID) +
                              ", PR ID 42, source hash unavailable"),
            std::string::npos);

  // Matching hashes but another repository: stale, naming both UUIDs.
  h_.bitbucket.On("GET", kPR42, JSONAnswer(PullRequestJSON()));
  // The observed UUID is the session's, not one read from the answer, so an expectation for
  // another repository fails even though the id and both hashes agree.
  const std::string other = "{00000000-2222-3333-4444-555555555555}";
  auto moved = beginReviewRead(ctx_, s_, 42, Snapshot(kSourceHash, kDestinationHash, other));
  ASSERT_FALSE(moved);
  const std::string msg = testsupport::MustRecord(moved.error()).Message;
  EXPECT_NE(msg.find("expected repository UUID " + other), std::string::npos) << msg;
  EXPECT_NE(msg.find("observed repository UUID " + std::string(kPRRepoUUID)), std::string::npos);
}

// The three answers serve the opening read and two closing reads. The first close sees the same
// heads and passes; the second sees source hash cccccccccccc and fails. Closing leaves read
// unchanged, so the same one can be checked twice.
TEST_F(ReviewReadTest, FinishRequiresTheOpeningSnapshot) {
  h_.bitbucket.OnSequence("GET", kPR42,
                          {JSONAnswer(PullRequestJSON()), JSONAnswer(PullRequestJSON()),
                           JSONAnswer(PullRequestJSON("cccccccccccc"))});
  auto read = beginReviewRead(ctx_, s_, 42, Snapshot());
  ASSERT_TRUE(read);
  EXPECT_TRUE(finishReviewRead(ctx_, s_, *read));
  Status moved = finishReviewRead(ctx_, s_, *read);
  ASSERT_FALSE(moved);
  const std::string msg = testsupport::MustRecord(moved.error()).Message;
  EXPECT_NE(msg.find("expected repository UUID " + std::string(kPRRepoUUID) +
                     ", PR ID 42, source hash aaaaaaaaaaaa"),
            std::string::npos);
  EXPECT_NE(msg.find("observed repository UUID " + std::string(kPRRepoUUID) +
                     ", PR ID 42, source hash cccccccccccc"),
            std::string::npos);
}

TEST(ReviewReadFlags, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string id;
    Failure want;
    bool expectation;
  };
  const std::vector<std::string> all{"--expected-source-head",      kSourceHash,
                                     "--expected-destination-head", kDestinationHash,
                                     "--expected-repo-uuid",        kPRRepoUUID};
  // Without flags even the id abc passes, because it is not looked at. An empty value still counts
  // as a given flag, so it fails for lack of the other two. With all three, abc is refused as an
  // id, while 0 is a number and fails only as part of the snapshot.
  const Case cases[] = {
      {"none", {}, "abc", {}, false},
      {"source only",
       {"--expected-source-head", kSourceHash},
       "42",
       testing::kFlagsTogether,
       false},
      {"an empty value counts as given",
       {"--expected-repo-uuid="},
       "42",
       testing::kFlagsTogether,
       false},
      {"all three", all, "42", {}, true},
      {"all three, id not a number", all, "abc", testing::kPositivePRID, false},
      {"all three, id 0", all, "0", kInvalidSnapshot, false},
      {"all three, upper-case UUID",
       {"--expected-source-head", kSourceHash, "--expected-destination-head", kDestinationHash,
        "--expected-repo-uuid", "{11111111-2222-3333-4444-55555555555A}"},
       "42",
       kInvalidSnapshot,
       false},
  };
  for (const Case& c : cases) {
    // Each case needs a new command, because a flag remembers that it was given and would be
    // counted again in the next case.
    cli::Command cmd("diff");
    cmd.SetShort("Read.");
    auto flags = addReviewReadFlags(cmd);
    std::vector<std::string> positionals;
    ASSERT_TRUE(cli::ParseFlags(cmd, c.args, &positionals)) << c.name;
    auto got = flags->snapshot(c.id);
    EXPECT_EQ(FailureOf(got ? Status{} : Status(Fail(got.error()))), c.want) << c.name;
    if (got) {
      EXPECT_EQ(got->has_value(), c.expectation) << c.name;
    }
    // The outer test is for success and the inner one for an expectation being present; only then
    // does **got hold a snapshot to compare.
    if (got && *got) {
      EXPECT_EQ(**got, Snapshot()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quinda::app
