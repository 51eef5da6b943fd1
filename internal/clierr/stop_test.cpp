#include "internal/clierr/stop.hpp"

#include <gtest/gtest.h>

namespace quinda::clierr {
namespace {

// Every surface's record of each stop, field by field: the codes are shared,
// the texts, exit codes, retry hints and outcomes are each surface's own.
TEST(Stopped, EachSurfaceReportsEachStopItsOwnWay) {
  const quinda::Error interrupt = quinda::Error::Wrap("waiting", quinda::Canceled());
  const quinda::Error late = quinda::Error::Wrap("waiting", quinda::DeadlineExceeded());
  struct Case {
    const char* name;
    StopSurface surface;
    quinda::Error stop;
    std::string_view detail;
    const char* code;  // nullptr: no record
    const char* message;
    int exit;
    bool retryable;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"command interrupt",
       StopSurface::kCommand,
       interrupt,
       {},
       "request_interrupted",
       "the command was interrupted",
       130,
       false,
       {}},
      {"command deadline",
       StopSurface::kCommand,
       late,
       {},
       "request_timeout",
       "the command ran out of time",
       8,
       true,
       {}},
      {"agent interrupt",
       StopSurface::kAgentCall,
       interrupt,
       {},
       "request_interrupted",
       "request was interrupted",
       130,
       false,
       {}},
      {"agent deadline",
       StopSurface::kAgentCall,
       late,
       {},
       "request_timeout",
       "request timed out",
       7,
       true,
       {}},
      {"unsent interrupt", StopSurface::kUnsentRequest, interrupt, "before the request was sent",
       "request_interrupted", "the command was interrupted before the request was sent", 130, false,
       OutcomeNotSent},
      {"unsent deadline", StopSurface::kUnsentRequest, late, "before the request was sent",
       "request_timeout", "the command ran out of time before the request was sent", 8, true,
       OutcomeNotSent},
      // The client's context ended: whatever is not an interrupt is its deadline.
      {"unsent other",
       StopSurface::kUnsentRequest,
       quinda::Error::Msg("ended"),
       {},
       "request_timeout",
       "the command ran out of time",
       8,
       true,
       OutcomeNotSent},
      {"body interrupt",
       StopSurface::kRequestBodyRead,
       interrupt,
       {},
       "request_interrupted",
       "interrupted while the request body was read; nothing was sent",
       130,
       false,
       OutcomeNotSent},
      {"body deadline", StopSurface::kRequestBodyRead, late, {}, nullptr, "", 0, false, {}},
      {"migration interrupt",
       StopSurface::kMigrationInputRead,
       interrupt,
       {},
       "interrupted",
       "interrupted while the migration input was read; nothing was changed",
       130,
       false,
       {}},
      {"migration deadline", StopSurface::kMigrationInputRead, late, {}, nullptr, "", 0, false, {}},
      {"saved interrupt",
       StopSurface::kSavedUnshown,
       interrupt,
       "The login was saved.",
       "request_interrupted",
       "the command was interrupted. The login was saved.",
       130,
       false,
       {}},
      {"saved deadline",
       StopSurface::kSavedUnshown,
       late,
       "The login was saved.",
       "request_timeout",
       "the command ran out of time. The login was saved.",
       8,
       false,
       {}},
      {"command plain",
       StopSurface::kCommand,
       quinda::Error::Msg("boom"),
       {},
       nullptr,
       "",
       0,
       false,
       {}},
      {"agent plain",
       StopSurface::kAgentCall,
       quinda::Error::Msg("boom"),
       {},
       nullptr,
       "",
       0,
       false,
       {}},
      {"none", StopSurface::kUnsentRequest, quinda::Error(), {}, nullptr, "", 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec = Stopped(c.surface, c.stop, c.detail);
    if (c.code == nullptr) {
      EXPECT_EQ(rec, nullptr);
      continue;
    }
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, c.code);
    EXPECT_EQ(rec->Message, c.message);
    EXPECT_EQ(rec->ExitCode, c.exit);
    EXPECT_EQ(rec->Retryable, c.retryable);
    EXPECT_EQ(rec->Outcome, c.outcome);
    EXPECT_EQ(rec->HTTPStatus, 0);
    EXPECT_TRUE(rec->Reconciliation.empty());
    // The stop stays in the chain, so the exit code still follows it.
    EXPECT_EQ(rec->Cause().Node(), c.stop.Node());
  }
}

// A chain that holds both stops: a command names the interrupt, an agent's
// call the deadline.
TEST(Stopped, EachSurfaceLooksForItsStopsInItsOwnOrder) {
  const quinda::Error both = quinda::Error::Join({quinda::Canceled(), quinda::DeadlineExceeded()});
  EXPECT_EQ(Stopped(StopSurface::kCommand, both)->Code, "request_interrupted");
  EXPECT_EQ(Exit(both), 130);
  EXPECT_EQ(Stopped(StopSurface::kAgentCall, both)->Code, "request_timeout");
  EXPECT_EQ(Stopped(StopSurface::kUnsentRequest, both)->Code, "request_interrupted");
}

// The record wraps the cause the caller names, and is found by the stop.
TEST(Stopped, WrapsTheCauseGivenInsteadOfTheStop) {
  const quinda::Error cause = quinda::Error::Msg("connection reset");
  Record rec = Stopped(StopSurface::kUnsentRequest, quinda::Canceled(), "", cause);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "request_interrupted");
  EXPECT_EQ(rec->Cause().Node(), cause.Node());
}

// A failure without a record of its own reads as a command's stop, a save that
// failed, or an internal error; a record is given back as it is.
TEST(PublicError, StandsInForAChainWithoutARecord) {
  Record own = New("config_changed", "m", 6);
  const quinda::Error owned = quinda::Error::Wrap("outer", ToError(own));
  EXPECT_EQ(PublicError(owned).get(), own.get());
  EXPECT_EQ(PublicError(quinda::Canceled())->Code, "request_interrupted");
  EXPECT_EQ(PublicError(quinda::DeadlineExceeded())->Code, "request_timeout");
  std::shared_ptr<const Error> internal = PublicError(quinda::Error::Msg("boom"));
  EXPECT_EQ(internal->Code, "internal_error");
  EXPECT_EQ(internal->Message, "unexpected internal error");
  EXPECT_EQ(internal->ExitCode, 2);
}

}  // namespace
}  // namespace quinda::clierr
