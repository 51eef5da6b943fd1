/*
 * Tests the argument rule and the picker's refusals. The first test runs a table of argument lists
 * through pipelineArguments and compares the failure code, message and number. The picker tests
 * feed one canned answer to a fake Bitbucket and look only at the error, since the harness has no
 * terminal in which a choice could be made.
 */
#include "internal/app/pipeline/selection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/pipeline/testing.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;
using testsupport::JSONAnswer;

TEST(PipelineArguments, CountsAndReferences) {
  const std::string supply =
      "Supply a Pipeline UUID or quoted build number, such as '#123'. Find runs with quinda "
      "pipeline list.";
  struct Case {
    std::vector<std::string> args;
    std::size_t required;
    bool interactive;
    Failure want;
  };
  // An empty Failure means the arguments are accepted. The cases pair the same counts with and
  // without a terminal, because fewer arguments are allowed only where the rest can be picked.
  const Case cases[] = {
      {{"#1"}, 1, false, {}},
      {{}, 1, true, {}},
      {{"{u}"}, 2, true, {}},
      {{}, 1, false, {"invalid_arguments", supply, 2}},
      {{"a", "b"}, 1, true, {"invalid_arguments", supply, 2}},
      {{"a"},
       2,
       false,
       {"invalid_arguments", supply + " Find step UUIDs: quinda pipeline step list '#123'.", 2}},
      {{"a", "\t"},
       2,
       false,
       {"invalid_arguments", "Pipeline and step references cannot be empty.", 2}},
      {{"#x", "s"},
       2,
       false,
       {"invalid_build-number", "build-number: expected # followed by a positive integer", 2}},
      {{" {u}"}, 1, false, {}},
      {{"a", "#x"}, 2, false, {}},  // a step UUID gets only the emptiness check
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(pipelineArguments(c.args, c.required, c.interactive)), c.want)
        << ::testing::PrintToString(c.args);
  }
}

class PickerTest : public ::testing::Test {
 protected:
  // Answers the run list path with the body whatever the kind, because the picker takes its path
  // from the caller. A success would come back as an empty Failure.
  Failure Pick(std::string_view kind, const std::string& body) {
    h_.bitbucket.On("GET", testing::kRunList, JSONAnswer(body));
    auto got = pickPipelineValue(*h_.t.app, Context::Background(), s_, kind, testing::kRunList,
                                 {{"pagelen", {"8"}}});
    return FailureOf(got ? Error() : got.error());
  }
  testing::pipelineHarness h_;
  Session s_ = h_.OpenSession();
};

TEST_F(PickerTest, RefusesWhatCannotBeOffered) {
  EXPECT_EQ(Pick("run", R"({"values":[]})"),
            (Failure{"pipeline_selection_empty",
                     "No selectable run was returned. Supply a known branch or UUID; steps may "
                     "not exist until the run starts.",
                     5}));
  // The next link makes this empty page an incomplete list, where the same empty values without a
  // link, as above, mean an empty one.
  EXPECT_EQ(Pick("step", std::string(R"({"values":[],"next":"https://api.bitbucket.org)") +
                             testing::kRunList + R"(?page=2"})"),
            (Failure{"pipeline_selection_incomplete",
                     "This page has no selectable entries; the list is incomplete. Supply a known "
                     "branch or UUID.",
                     6}));
  // A number where the UUID string belongs fails decoding, so the entry counts as unreadable.
  EXPECT_EQ(Pick("run", R"({"values":[{"uuid":7}]})"),
            (Failure{"invalid_pipeline_choice",
                     "Bitbucket returned an unreadable choice; supply the branch or UUID "
                     "explicitly.",
                     7}));
  // The name decodes but is blank once trimmed, which leads to the other message under the same
  // code.
  EXPECT_EQ(Pick("branch", R"({"values":[{"name":"  "}]})"),
            (Failure{"invalid_pipeline_choice",
                     "Bitbucket returned a choice without its identity; supply the branch or UUID "
                     "explicitly.",
                     7}));
  // Without a terminal the prompt itself refuses.
  EXPECT_EQ(Pick("branch", R"({"values":[{"name":"main"}]})").code, "interactive_required");
}

}  // namespace
}  // namespace quinda::app
