/*
 * Checks the command lines and error records on hand-made sessions and errors, without any
 * request. Several tests keep the pointer to the record they wrapped, either to prove that the
 * original was not changed or to alter it between two calls. The report hint is read back from
 * string sinks that stand in for the output streams.
 */
#include "internal/app/pipeline/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pipeline/testing.hpp"
#include "internal/bitbucket/recovery.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;

// Fills just the two fields that the command line is built from; the session gets no client here.
Session SessionOf(std::string repository, std::string profile) {
  Session s;
  s.Context.repository = std::move(repository);
  s.Context.profile = std::move(profile);
  return s;
}

TEST(PipelineCommandLine, QuotesWordsThatNeedIt) {
  struct Case {
    std::vector<std::string> words;
    std::string profile;
    std::string want;
  };
  // The quote in "it's" closes the single quotes, appears in double quotes and opens them again,
  // giving 'it'"'"'s'. The empty word must stay visible as '' or it would vanish from the line.
  const Case cases[] = {
      {{"status", "{abc}"}, "work", "quinda pipeline status '{abc}' --repo ws/repo --profile work"},
      {{"list"}, "", "quinda pipeline list --repo ws/repo"},
      {{"list"}, "my login", "quinda pipeline list --repo ws/repo --profile 'my login'"},
      {{"log", "read", "it's"},
       "a_b-c.d",
       "quinda pipeline log read 'it'\"'\"'s' --repo ws/repo --profile a_b-c.d"},
      {{"x", ""}, "", "quinda pipeline x '' --repo ws/repo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipelineCommandLine(SessionOf("ws/repo", c.profile), c.words), c.want);
  }
}

TEST(PipelineRecovery, NamesTheReadCommandsThatTellWhatHappened) {
  const Session s = SessionOf("ws/repo", "work");
  // No error in gives no error out, so callers may pass a result through unconditionally.
  EXPECT_FALSE(pipelineRecovery(s, "", Error(), false));

  // No record and no run: a new record with the list and its note.
  const Error plain_err = pipelineRecovery(s, "", Error::Msg("boom"), false);
  // The new record takes neither the text "boom" nor a cause from the plain error; what remains of
  // it is its exit code, 2.
  const clierr::Error& plain = testsupport::MustRecord(plain_err);
  EXPECT_EQ(plain.Code, "pipeline_observation_failed");
  EXPECT_EQ(plain.Message, "Could not finish observing the Pipeline.");
  EXPECT_EQ(plain.ExitCode, 2);
  EXPECT_FALSE(plain.Cause());
  EXPECT_THAT(plain.Reconciliation,
              ElementsAre("quinda pipeline list --repo ws/repo --profile work",
                          bitbucket::kReconciliationListNote));

  const Error interrupted = pipelineRecovery(s, "", Canceled(), false);
  EXPECT_EQ(testsupport::MustRecord(interrupted).Code, "interrupted");
  // The exit code follows the kind of error: 130 for a cancellation, and 8 for a deadline even
  // when it is wrapped in another error.
  EXPECT_EQ(clierr::Exit(pipelineRecovery(s, "", Canceled(), false)), 130);
  EXPECT_EQ(clierr::Exit(pipelineRecovery(s, "", Error::Wrap("read", DeadlineExceeded()), false)),
            8);

  // A lost answer stays an unknown outcome after an interrupt.
  auto lost = clierr::Wrap("mutation_outcome_unknown", "lost", 10, Canceled());
  lost->Outcome = clierr::OutcomeUnknown;
  lost->Reconciliation = {"old"};
  Error kept = pipelineRecovery(s, "{r}", clierr::ToError(lost), false);
  EXPECT_EQ(clierr::Exit(kept), 10);
  EXPECT_THAT(testsupport::MustRecord(kept).Reconciliation,
              ElementsAre("quinda pipeline status '{r}' --repo ws/repo --profile work"));
  EXPECT_THAT(lost->Reconciliation, ElementsAre("old"));  // the original is untouched

  // After an accepted stop.
  auto timeout = clierr::New("pipeline_wait_timeout", "Pipeline did not finish.", 8);
  // Set to true beforehand so that the check below proves the accepted stop clears it.
  timeout->Retryable = true;
  const Error stopped_err = pipelineRecovery(s, "{r}", clierr::ToError(timeout), true);
  const clierr::Error& stopped = testsupport::MustRecord(stopped_err);
  EXPECT_EQ(stopped.Code, "pipeline_wait_timeout");
  EXPECT_EQ(stopped.ExitCode, 8);
  EXPECT_EQ(stopped.Outcome, "confirmed");
  EXPECT_FALSE(stopped.Retryable);
  EXPECT_EQ(stopped.Message,
            "The stop request was accepted, but STOPPED was not confirmed. Pipeline did not "
            "finish.");
}

TEST(PipelineCanceled, RewordsOnlyAbandonedPrompts) {
  // Both codes get the new message but keep their own exit codes, 130 and 9.
  for (auto [code, exit] : {std::pair{"prompt_canceled", 130}, {"confirmation_declined", 9}}) {
    auto rec = clierr::New(code, "x", exit);
    const Error canceled = pipelineCanceled(clierr::ToError(rec));
    const clierr::Error& got = testsupport::MustRecord(canceled);
    EXPECT_EQ(got.Code, code);
    EXPECT_EQ(got.ExitCode, exit);
    EXPECT_EQ(got.Message, "Pipeline action canceled; no request was sent.");
  }
  // Has the same exit code 9 as a declined prompt but another code, so it must come back as the
  // same error.
  Error other = clierr::ToError(clierr::New("confirmation_required", "x", 9));
  EXPECT_TRUE(pipelineCanceled(other).Is(other));
}

TEST(PipelineReportError, HintsOnlyForPeopleAndMissingReports) {
  auto missing = clierr::New("upstream_http_404", "Bitbucket returned HTTP 404", 5);
  missing->HTTPStatus = 404;
  const Error err = clierr::ToError(missing);
  auto out = std::make_shared<output::StringSink>();
  auto errs = std::make_shared<output::StringSink>();
  output::Writer json{out, errs, "json", false};
  // In JSON mode even a 404 writes no hint, and the error is returned as it came.
  EXPECT_TRUE(pipelineReportError(json, err).Is(err));
  EXPECT_EQ(errs->str(), "");
  output::Writer text{out, errs, "text", false};
  EXPECT_TRUE(pipelineReportError(text, err).Is(err));
  EXPECT_EQ(errs->str(),
            "This test report is unavailable. Check whether the step uploaded a report and "
            "whether your Bitbucket permissions and plan allow access. This does not mean zero "
            "tests ran.\n");
  // Both writers share this sink, so it is emptied before the check that nothing more is written.
  errs->clear();
  // err was made from this same record, so the new status reaches it without building another
  // error; 500 is outside the hinted statuses.
  missing->HTTPStatus = 500;
  EXPECT_TRUE(pipelineReportError(text, err).Is(err));
  EXPECT_EQ(errs->str(), "");
}

}  // namespace
}  // namespace quinda::app
