#include "internal/app/shell/workflow.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/clierr/error.hpp"
#include "internal/output/unwritten.hpp"

namespace quinda::app {
namespace {

// After Bitbucket made a change, a failure to hand its result on is the loss
// of that result, never a failure worth repeating: an output file that could
// not be written, standard output that refused it, an interrupt while either
// waited; a failure with a record of its own, or an interrupt of anything
// else, is left as it is.
TEST(ChangeResultLost, AResultThatCouldNotBeHandedOnIsReportedAsMade) {
  const std::vector<std::string> reads = {"quinda pr view 42 --repo ws/repo"};
  struct Case {
    const char* name;
    Error err;
    bool lost;
    int exit;  // of the error that comes back
  };
  const Case cases[] = {
      {"output file not written",
       clierr::ToError(clierr::Wrap("output_file_failed", "could not write output file", 2,
                                    Error::Msg("link: file exists"))),
       true, 10},
      {"standard output full", clierr::ToError(output::WriteFailed(1, ENOSPC)), true, 10},
      {"interrupted while the result waited", output::ResultNotWritten(Canceled()), true, 10},
      {"deadline while the result waited", output::ResultNotWritten(DeadlineExceeded()), true, 10},
      {"no record", Error::Msg("short write"), true, 10},
      {"a record of its own", clierr::ToError(clierr::New("stale_pull_request", "stale", 6)), false,
       6},
      {"interrupted elsewhere", Canceled(), false, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = changeResultLost(c.err, reads);
    EXPECT_EQ(clierr::Exit(got), c.exit);
    const clierr::Error* rec = clierr::Find(got);
    if (!c.lost) {
      EXPECT_EQ(got.Node(), c.err.Node());
      continue;
    }
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, "mutation_result_lost");
    EXPECT_EQ(rec->Outcome, clierr::OutcomeConfirmed);
    EXPECT_FALSE(rec->Retryable);
    EXPECT_EQ(rec->Reconciliation, reads);
  }
}

}  // namespace
}  // namespace quinda::app
