/*
 * Checks how an error chain is reduced to an exit code, a text and a first record. Chains are
 * built from plain messages, records, stops and joins, nested in different orders, because the
 * lookups must see through each kind. Records are shared handles, so a test can keep one and later
 * check that the chain holds that same node.
 */
#include "internal/clierr/error.hpp"

#include <gtest/gtest.h>

namespace quinda::clierr {
namespace {

// A cancellation or deadline beats a record's own code however deep it lies: a record with code 7
// around a deadline gives 8. Without a stop only the outermost record counts, so code 0 around a
// record with code 6 gives 2, not 6.
TEST(ExitCode, RuleOrder) {
  struct Case {
    const char* name;
    quinda::Error err;
    int want;
  };
  const Case cases[] = {
      {"none", quinda::Error(), 0},
      {"plain", quinda::Error::Msg("boom"), 2},
      {"wrapped_record", quinda::Error::Wrap("outer", ToError(New("config_changed", "m", 6))), 6},
      {"record_over_cancel", ToError(Wrap("x", "m", 3, quinda::Canceled())), 130},
      {"deadline_in_record", ToError(Wrap("x", "m", 7, quinda::DeadlineExceeded())), 8},
      {"bare_cancel", quinda::Canceled(), 130},
      {"wrapped_deadline", quinda::Error::Wrap("ctx", quinda::DeadlineExceeded()), 8},
      {"deep_deadline_through_records",
       quinda::Error::Wrap(
           "a", ToError(Wrap("x", "", 7,
                             quinda::Error::Wrap(
                                 "b", ToError(Wrap("y", "", 5, quinda::DeadlineExceeded())))))),
       8},
      {"deep_cancel_through_records",
       ToError(Wrap("x", "", 8,
                    quinda::Error::Wrap("d", ToError(Wrap("y", "", 8, quinda::Canceled()))))),
       130},
      {"zero_record_wraps_record", ToError(Wrap("outer", "", 0, ToError(New("in", "", 6)))), 2},
      {"zero_record", ToError(New("x", "", 0)), 2},
      // Every member of a joined error counts, not only the first.
      {"cancel_second_in_join",
       quinda::Error::Wrap("j",
                           quinda::Error::Join({quinda::Error::Msg("first"), quinda::Canceled()})),
       130},
      {"deadline_second_in_join",
       quinda::Error::Join({ToError(New("a", "", 6)), quinda::DeadlineExceeded()}), 8},
      {"record_second_in_join",
       quinda::Error::Join({quinda::Error::Msg("plain"), ToError(New("b", "", 6))}), 6},
  };
  // The case name is printed on failure, as the loop itself doesn't show which chain was wrong.
  for (const auto& c : cases) EXPECT_EQ(Exit(c.err), c.want) << c.name;
}

TEST(RecordText, MessageThenCauseThenCode) {
  EXPECT_EQ(ToError(New("code_only", "", 2)).Message(), "code_only");
  EXPECT_EQ(ToError(Wrap("c", "", 2, quinda::Error::Msg("cause text"))).Message(), "cause text");
  EXPECT_EQ(ToError(Wrap("c", "own", 2, quinda::Error::Msg("cause text"))).Message(), "own");
  // Outer plain wrappers show the record's text after their context.
  EXPECT_EQ(quinda::Error::Wrap("ctx", ToError(New("c", "m", 2))).Message(), "ctx: m");
}

TEST(Field, CodeMessageExit) {
  Record r = Field("output", "results support auto, json, jsonl, text, or table");
  EXPECT_EQ(r->Code, "invalid_output");
  EXPECT_EQ(r->Message, "output: results support auto, json, jsonl, text, or table");
  EXPECT_EQ(r->ExitCode, 2);
  EXPECT_FALSE(r->Cause());
}

// Find stops at the outermost record; the inner one is reached by searching again from that
// record's cause. Is looks further and finds the inner node through both wrappers.
TEST(Find, FirstRecordFromOutside) {
  Record inner = New("inner", "i", 5);
  Record outer = Wrap("outer", "o", 6, quinda::Error::Wrap("ctx", ToError(inner)));
  quinda::Error chain = quinda::Error::Wrap("top", ToError(outer));
  ASSERT_NE(Find(chain), nullptr);
  EXPECT_EQ(Find(chain)->Code, "outer");
  EXPECT_EQ(Find(outer->Cause())->Code, "inner");
  EXPECT_EQ(Find(quinda::Error::Msg("plain")), nullptr);
  EXPECT_EQ(Find(quinda::Error()), nullptr);
  EXPECT_TRUE(chain.Is(ToError(inner)));
}

// The record wrapped inside the second member is found before the bare record in the third, so
// position in the join decides, not depth.
TEST(Find, WalksEveryJoinedMemberDepthFirst) {
  Record deep = New("deep", "", 5);
  Record later = New("later", "", 6);
  quinda::Error joined = quinda::Error::Join(
      {quinda::Error::Msg("plain"), quinda::Error::Wrap("w", ToError(deep)), ToError(later)});
  EXPECT_EQ(joined.Message(), "plain\nw: deep\nlater");
  ASSERT_NE(Find(joined), nullptr);
  EXPECT_EQ(Find(joined)->Code, "deep");
  EXPECT_TRUE(joined.Is(ToError(later)));
  EXPECT_FALSE(quinda::Error::Join({}));
  // Empty members are dropped, and a single remaining error is returned as it is, without a join
  // node around it.
  EXPECT_EQ(quinda::Error::Join({quinda::Error(), ToError(later)}).Node(), ToError(later).Node());
}

TEST(Constructors, LeaveOtherFieldsUnset) {
  Record r = New("c", "m", 4);
  EXPECT_EQ(r->HTTPStatus, 0);
  EXPECT_FALSE(r->Upstream.has_value());
  EXPECT_FALSE(r->Retryable);
  EXPECT_TRUE(r->Outcome.empty());
  EXPECT_TRUE(r->TraceID.empty());
  EXPECT_TRUE(r->Reconciliation.empty());
  EXPECT_TRUE(r->Actions.empty());
}

}  // namespace
}  // namespace quinda::clierr
