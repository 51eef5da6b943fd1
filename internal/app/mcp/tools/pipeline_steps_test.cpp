/*
 * Drives pipeline_steps_list end to end against canned Bitbucket answers, and checks both the
 * reply and the requests that were recorded. Small builders write the JSON of a run, a step and a
 * page; a test registers these for the run path and the steps path, calls the tool by name and
 * reads the envelope. The first test takes the cursor from one reply and feeds it to the next
 * call, so its two registered pages must be answered in order. Refusals are checked by error code,
 * and where nothing may be sent also by the number of recorded requests.
 */
#include "internal/app/mcp/tools/pipeline_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/tools_testing.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kStepsRunUUID = "{aaaaaaaa-1111-2222-3333-444444444444}";
// The same UUID as a path segment, its braces percent-encoded as %7B and %7D. It must be changed
// together with kStepsRunUUID.
const std::string kStepsRunPath =
    "/2.0/repositories/ws/repo/pipelines/%7Baaaaaaaa-1111-2222-3333-444444444444%7D";
const std::string kStepsPath = kStepsRunPath + "/steps";

std::string run(const std::string& uuid = kStepsRunUUID) {
  return R"({"uuid":")" + uuid +
         R"(","build_number":7,"state":{"name":"COMPLETED","result":{"name":"FAILED"}}})";
}
// The script member is there to be dropped: the tool's answer must not contain it. extra is raw
// JSON pasted before the closing brace, so it has to begin with a comma.
std::string step(const std::string& uuid, const std::string& extra = "") {
  return R"({"uuid":")" + uuid + R"(","name":"build","state":{"name":"COMPLETED"},"script":["x"])" +
         extra + "}";
}
// The next link names the following page but a fixed pagelen of 2, so it suits only calls with
// page_size 2. Page 1 with next set links to ?page=2&pagelen=2.
std::string stepsPage(int number, const std::vector<std::string>& steps, bool next = false) {
  std::string out = R"({"page":)" + std::to_string(number) + R"(,"values":[)";
  for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
  out += "]";
  if (next) {
    out += R"(,"next":"https://api.bitbucket.org)" + kStepsPath +
           "?page=" + std::to_string(number + 1) + R"(&pagelen=2")";
  }
  return out + "}";
}
const std::string kS1 = "{00000000-0000-0000-0000-000000000001}";
const std::string kS2 = "{00000000-0000-0000-0000-000000000002}";
const std::string kS3 = "{00000000-0000-0000-0000-000000000003}";

class PipelineStepsTest : public mcpToolsTest {};

TEST_F(PipelineStepsTest, StepsArePagedWithTheCursorTheToolGives) {
  // The first call gives the UUID unbraced and in upper case, and the run is read under that
  // spelling. The steps are then read under the UUID in the answer, which is why only the
  // canonical steps path is registered.
  h_.bitbucket.On("GET", "/2.0/repositories/ws/repo/pipelines/AAAAAAAA-1111-2222-3333-444444444444",
                  JSONAnswer(run()));
  h_.bitbucket.On("GET", kStepsRunPath, JSONAnswer(run()));
  h_.bitbucket.OnSequence(
      "GET", kStepsPath,
      {JSONAnswer(stepsPage(
           1, {step(kS1, R"(,"started_on":"t0","duration_in_seconds":4)"), step(kS2)}, true)),
       JSONAnswer(stepsPage(2, {step(kS3)}))});
  bool isError = true;
  json::Value first =
      Call("pipeline_steps_list",
           R"({"pipeline":"AAAAAAAA-1111-2222-3333-444444444444","page_size":2})", &isError);
  ASSERT_FALSE(isError) << json::Write(first);
  const json::Value& data = *first.Find("data");
  EXPECT_EQ(data.Find("pipeline_uuid")->Str(), kStepsRunUUID);
  EXPECT_EQ(json::Write(*data.Find("state")),
            R"({"name":"COMPLETED","stage":{"name":""},"result":{"name":"FAILED"}})");
  // Comparing the whole text shows two things at once: script is gone, and the absent stage and
  // result are written with empty names.
  EXPECT_EQ(
      json::Write(data.Find("items")->Items()[0]),
      R"({"uuid":")" + kS1 +
          R"(","name":"build","state":{"name":"COMPLETED","stage":{"name":""},"result":{"name":""}},)"
          R"("started_on":"t0","duration_in_seconds":4})");
  // The second step came without a start time, so the member is left out instead of being written
  // as an empty string.
  EXPECT_EQ(json::Write(data.Find("items")->Items()[1]).find("started_on"), std::string::npos);
  const std::string cursor(data.Find("next_cursor")->Str());
  EXPECT_EQ(cursor, "https://api.bitbucket.org" + kStepsPath + "?page=2&pagelen=2");

  json::Value second = Call("pipeline_steps_list",
                            R"({"pipeline":")" + kStepsRunUUID + R"(","cursor":)" +
                                json::Write(json::Value::String(cursor)) + "}",
                            &isError);
  ASSERT_FALSE(isError) << json::Write(second);
  EXPECT_EQ(json::Write(*second.Find("data")->Find("has_more")), "false");
  EXPECT_EQ(json::Write(*second.Find("data")->Find("next_cursor")), "null");
  std::vector<std::string> steps;
  // Keeps only the query of the steps requests. The second call gave no page_size, so its
  // pagelen=2 can only come from the cursor.
  for (const std::string& t : h_.bitbucket.Targets()) {
    if (t.find("/steps") != std::string::npos) steps.push_back(t.substr(t.find('?')));
  }
  EXPECT_THAT(steps, ElementsAre("?page=1&pagelen=2", "?page=2&pagelen=2"));

  // Continuing needs the returned UUID, the same page size and the same run.
  const std::string quoted = json::Write(json::Value::String(cursor));
  // In order: a build number where the cursor needs the UUID, page size 3 against the cursor's 2,
  // another run's UUID, and a cursor with an extra query parameter.
  for (const std::string& args :
       {R"({"pipeline":"#7","cursor":)" + quoted + "}",
        R"({"pipeline":")" + kStepsRunUUID + R"(","page_size":3,"cursor":)" + quoted + "}",
        R"({"pipeline":"{bbbbbbbb-1111-2222-3333-444444444444}","cursor":)" + quoted + "}",
        R"({"pipeline":")" + kStepsRunUUID + R"(","cursor":)" +
            json::Write(json::Value::String(cursor + "&fields=x")) + "}"}) {
    // Counted anew for each case, since the paging above already left requests behind. An
    // unchanged count shows the refusal came before anything was sent.
    const std::size_t before = h_.bitbucket.Requests().size();
    EXPECT_EQ(Code(Call("pipeline_steps_list", args, &isError)), "invalid_continuation") << args;
    EXPECT_EQ(h_.bitbucket.Requests().size(), before) << args;
  }
}

TEST_F(PipelineStepsTest, ReferencesMustBeAUUIDOrACanonicalBuildNumber) {
  // Leading zero, zero, minus and plus sign, 2147483648 (one above the largest signed 32-bit
  // number), no hash, and a space after the hash.
  for (const char* ref : {"#07", "#0", "#-1", "#+7", "#2147483648", "7", "# 7"}) {
    bool isError = false;
    json::Value env =
        Call("pipeline_steps_list", std::string(R"({"pipeline":")") + ref + "\"}", &isError);
    EXPECT_EQ(Code(env), "invalid_pipeline") << ref;
  }
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(PipelineStepsTest, APageThatCannotBeTrustedIsRefused) {
  h_.bitbucket.On("GET", kStepsRunPath, JSONAnswer(run()));
  // The repeated step is written once with braces and once without, so it is found only if UUIDs
  // are compared in normalised form. The same oversized step gives step_item_too_large at
  // page_size 1 and step_page_too_large at the default size.
  struct Case {
    std::string name, runAnswer, stepsAnswer, args, code;
  } cases[] = {
      {"a repeated step UUID", run(),
       stepsPage(1, {step(kS1), step("00000000-0000-0000-0000-000000000001")}), "{}",
       "invalid_step_page"},
      {"a step without a UUID", run(), stepsPage(1, {step("")}), "{}", "invalid_step_page"},
      {"another run", run("{bbbbbbbb-1111-2222-3333-444444444444}"), "", "{}",
       "pipeline_identity_mismatch"},
      {"one step too large", run(),
       stepsPage(1, {step(kS1, R"(,"started_on":")" + std::string(270000, 'x') + "\"")}),
       R"({"page_size":1})", "step_item_too_large"},
      {"a page too large", run(),
       stepsPage(1, {step(kS1, R"(,"started_on":")" + std::string(270000, 'x') + "\"")}), "{}",
       "step_page_too_large"},
      {"more steps than asked for", run(), stepsPage(1, {step(kS1), step(kS2)}),
       R"({"page_size":1})", "incomplete_step_page"},
  };
  for (const Case& c : cases) {
    h_.bitbucket.On("GET", kStepsRunPath, JSONAnswer(c.runAnswer));
    // The case of another run has no steps answer of its own, because the call is expected to end
    // at the run's identity.
    if (!c.stepsAnswer.empty()) h_.bitbucket.On("GET", kStepsPath, JSONAnswer(c.stepsAnswer));
    std::string args = c.args;
    // Inserts the pipeline member just after the opening brace. "{}" becomes an object with that
    // one member, while {"page_size":1} also needs a comma between the two.
    args.insert(1, R"("pipeline":")" + kStepsRunUUID + "\"" + (args == "{}" ? "" : ","));
    bool isError = false;
    EXPECT_EQ(Code(Call("pipeline_steps_list", args, &isError)), c.code) << c.name;
    EXPECT_TRUE(isError) << c.name;
  }
}

TEST_F(PipelineStepsTest, AnEmptyPageWithANextLinkContinues) {
  h_.bitbucket.On("GET", kStepsRunPath, JSONAnswer(run()));
  // No items but a next link: has_more must follow the link, not the number of items, or the
  // caller would stop too early.
  h_.bitbucket.On("GET", kStepsPath, JSONAnswer(stepsPage(1, {}, true)));
  bool isError = true;
  json::Value env = Call("pipeline_steps_list",
                         R"({"pipeline":")" + kStepsRunUUID + R"(","page_size":2})", &isError);
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(json::Write(*env.Find("data")->Find("items")), "[]");
  EXPECT_EQ(json::Write(*env.Find("data")->Find("has_more")), "true");
}

}  // namespace
}  // namespace quinda::app
