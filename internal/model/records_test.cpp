/*
 * Pins the exact JSON text of the shared records: key order, which members vanish when empty and
 * which stay. Each test builds a record, converts it with ToJSON and compares the written string,
 * so a reordered or renamed key fails. Most cases pair a bare record with a filled one.
 */
#include "internal/model/records.hpp"

#include <gtest/gtest.h>

#include "internal/json/write.hpp"

namespace quinda::model {
namespace {

// Comparing the written text, rather than the tree, is what makes key order part of each check.
std::string compact(const json::Value& v) {
  return json::Write(v);
}

TEST(ContextJSON, LeavesOutEmptyValuesButAlwaysWritesSources) {
  EXPECT_EQ(compact(ToJSON(Context{})), R"({"sources":{}})");
  // The sources are given with repository first and expected with profile first, which shows the
  // sorting by key.
  Context c{"work", "ws/repo", "{0000}", {{"repository", "flag"}, {"profile", "environment"}}};
  EXPECT_EQ(compact(ToJSON(c)),
            R"({"profile":"work","repository":"ws/repo","repository_uuid":"{0000}",)"
            R"("sources":{"profile":"environment","repository":"flag"}})");
}

TEST(PageJSON, HasMoreAlwaysOthersWhenSet) {
  EXPECT_EQ(compact(ToJSON(Page{})), R"({"has_more":false})");
  // 5000000000 is larger than a 32-bit integer can hold, so this also checks that byte counts keep
  // their 64-bit width.
  EXPECT_EQ(compact(ToJSON(Page{true, "c1", 2, 3, 5000000000})),
            R"({"has_more":true,"next_cursor":"c1","pages":2,"items":3,"bytes":5000000000})");
}

TEST(EnvelopeJSON, KeyOrderAndEmptyWarnings) {
  Envelope e;
  e.command = "version";
  EXPECT_EQ(compact(ToJSON(e)),
            R"({"schema_version":"quinda.v1","command":"version","context":{"sources":{}},)"
            R"("data":null,"warnings":[]})");
  // Setting a default Page must bring the key back, holding just has_more, between data and
  // warnings.
  e.page = Page{};
  e.warnings = {"w"};
  EXPECT_EQ(compact(ToJSON(e)),
            R"({"schema_version":"quinda.v1","command":"version","context":{"sources":{}},)"
            R"("data":null,"page":{"has_more":false},"warnings":["w"]})");
}

TEST(ErrorEnvelopeJSON, OptionalMembers) {
  ErrorEnvelope e;
  // Only the code is set, yet message and retryable still appear, as "" and false, while a zero
  // http_status does not.
  e.code = "x";
  EXPECT_EQ(compact(ToJSON(e)),
            R"({"schema_version":"quinda.error.v1","code":"x","message":"","retryable":false})");
  e.message = "m";
  e.http_status = 404;
  e.upstream = json::Value::String("body");
  e.retryable = true;
  e.outcome = "not_sent";
  e.trace_id = "t";
  e.reconciliation = {"quinda pr view 1"};
  // The second action has no arguments and must still write "argv":[].
  e.actions = {{"reauthorize", {"quinda", "login"}}, {"none", {}}};
  EXPECT_EQ(compact(ToJSON(e)),
            R"({"schema_version":"quinda.error.v1","code":"x","message":"m","http_status":404,)"
            R"("upstream":"body","retryable":true,"outcome":"not_sent","trace_id":"t",)"
            R"("reconciliation":["quinda pr view 1"],"actions":[{"code":"reauthorize",)"
            R"("argv":["quinda","login"]},{"code":"none","argv":[]}]})");
}

TEST(MutationReceiptJSON, OnlyOutcomeWhenEmpty) {
  // Only the outcome is given; the lists start empty and must leave no keys behind.
  EXPECT_EQ(compact(ToJSON(MutationReceipt{"confirmed"})), R"({"outcome":"confirmed"})");
  // The members are set by position, so this line depends on the declaration order in
  // MutationReceipt.
  MutationReceipt r{"partial", {json::Value::Int(7)}, {"a"}, {"b"}, {"quinda pr view 1"}};
  EXPECT_EQ(compact(ToJSON(r)),
            R"({"outcome":"partial","remote_ids":[7],"completed":["a"],"pending":["b"],)"
            R"("reconciliation":["quinda pr view 1"]})");
}

}  // namespace
}  // namespace quinda::model
