// `pipeline test summary`, `cases` and `reason`: the test reports Bitbucket
// keeps for a run's steps, passed through step by step.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/report.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

// complete is false when the page walk was cut short, so uuids may then lack steps of the run.
struct stepList {
  std::vector<std::string> uuids;
  bool complete = true;
};

Result<stepList> runSteps(const Context& ctx, const Session& session, const std::string& run,
                          const std::string& only) {
  // A step given by the user is taken as it is, without asking for the step list, and counts as a
  // complete list; whether it exists shows only when its report is read.
  if (!only.empty()) return stepList{{only}, true};
  auto path = pipelineBase(session, run, {"steps"});
  if (!path) return Fail(path.error());
  bitbucket::PageResult pages;
  if (Status s = session.Client->Paginate(ctx, *path, nullptr, bitbucket::PageOptions{}, pages); !s)
    return Fail(s.error());
  stepList out;
  out.complete = !pages.Truncated;
  for (const std::string& text : pages.Values) {
    auto v = json::Parse(text, bitbucket::AnswerParseOptions());
    // An item that is not an object with a non-empty text uuid is passed over, since no report
    // path can be built for it.
    if (!v || !v->IsObject()) continue;
    const json::Value* uuid = v->Find("uuid");
    if (uuid == nullptr || !uuid->IsString() || uuid->Str().empty()) continue;
    out.uuids.emplace_back(uuid->Str());
  }
  return out;
}

// Reads the report of each step in list order and gathers them into a single result. Nothing is
// written until the last step is done, so one failing step ends the command with its error and no
// partial list. A run without steps gives an empty steps array.
Status runAggregate(App& app, const sessionProvider& open, const Context& ctx,
                    const std::string& name, const std::vector<std::string>& segments,
                    const std::string& reference, const std::string& only) {
  auto session = open(ctx);
  if (!session) return Fail(session.error());
  auto run = resolvePipeline(ctx, *session, reference);
  if (!run) return Fail(run.error());
  auto steps = runSteps(ctx, *session, run->uuid, only);
  if (!steps) return Fail(steps.error());
  json::Value entries = json::Value::MakeArray();
  for (const std::string& step : steps->uuids) {
    std::vector<std::string> parts{"steps", step};
    // Puts the report's segments below the step: for cases and step S the parts are steps, S,
    // test_reports, test_cases.
    parts.insert(parts.end(), segments.begin(), segments.end());
    auto path = pipelineBase(*session, run->uuid, parts);
    if (!path) return Fail(path.error());
    json::Value entry = json::Value::MakeObject();
    // The name picks the shape as well as the label: a summary is one value, cases are a paged
    // list. Any other name would be handled as cases.
    if (name == "summary") {
      auto report = readPipelineValue(ctx, *session, *path);
      if (!report) return Fail(pipelineReportError(app.writer(), report.error()));
      entry.Set("report", std::move(*report));
    } else {
      // Declared inside the loop so that each step starts with no values from the one before.
      bitbucket::PageResult pages;
      if (Status s =
              session->Client->Paginate(ctx, *path, nullptr, bitbucket::PageOptions{}, pages);
          !s) {
        return Fail(pipelineReportError(app.writer(), s.error()));
      }
      auto cases = rawItems(pages.Values);
      if (!cases) return Fail(cases.error());
      entry.Set("cases", json::Value::MakeArray(std::move(*cases)));
      // Tells of this step's cases only; step_enumeration_complete below tells whether the list of
      // steps itself was whole.
      entry.Set("complete", json::Value::Bool(!pages.Truncated));
    }
    // Set last to keep the keys ascending in both shapes: report, step_uuid or cases, complete,
    // step_uuid.
    entry.Set("step_uuid", json::Value::String(step));
    entries.Push(std::move(entry));
  }
  json::Value data = json::Value::MakeObject();
  data.Set("step_enumeration_complete", json::Value::Bool(steps->complete));
  data.Set("steps", std::move(entries));
  return app.writer().Result("pipeline.test." + name, session->Context, std::move(data));
}

// The run function keeps its own name, segments and step text, since it is called after this
// function's arguments are gone.
std::unique_ptr<cli::Command> pipelineTestAggregate(App& app, sessionProvider session,
                                                    const std::string& name,
                                                    std::vector<std::string> segments) {
  auto cmd = std::make_unique<cli::Command>(name);
  auto step = std::make_shared<std::string>();
  cmd->SetPattern("<pipeline>")
      .SetShort(name == "summary" ? "Summarize test results across Pipeline steps."
                                  : "List test cases while preserving their step identity.")
      .SetExample("  quinda pipeline test " + name + " '#123' --repo workspace/repository")
      .SetArgs(cli::ExactArgs(1));
  // The empty default is what runSteps reads as all steps.
  cmd->Flags().String("step", '\0', "", "single step UUID; otherwise aggregate all steps",
                      step.get());
  cmd->SetRun([&app, session = std::move(session), name, segments = std::move(segments), step](
                  cli::Command& c, const std::vector<std::string>& args) {
    return runAggregate(app, session, c.Ctx(), name, segments, args[0], *step);
  });
  return cmd;
}

std::unique_ptr<cli::Command> pipelineTestReason(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("reason");
  cmd->SetPattern("<pipeline> <step-uuid> <test-case-uuid>")
      .SetShort("Read the failure details for one test case.")
      .SetExample(
          "  # Replace STEP_UUID and TEST_CASE_UUID with IDs from step list and test cases.\n"
          "  quinda pipeline test reason '#123' 'STEP_UUID' 'TEST_CASE_UUID' --repo "
          "workspace/repository")
      .SetArgs(cli::ExactArgs(3));
  cmd->SetRun([&app, session = std::move(session)](cli::Command& c,
                                                   const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    auto opened = session(ctx);
    if (!opened) return Fail(opened.error());
    // The first argument may be a build number such as #123, so it is resolved to the run's UUID;
    // the step and test case go into the path as given.
    auto run = resolvePipeline(ctx, *opened, args[0]);
    if (!run) return Fail(run.error());
    auto path = pipelineBase(
        *opened, run->uuid,
        {"steps", args[1], "test_reports", "test_cases", args[2], "test_case_reasons"});
    if (!path) return Fail(path.error());
    auto reason = getPipelineTestReason(ctx, *opened, *path);
    if (!reason) return Fail(pipelineReportError(app.writer(), reason.error()));
    return app.writer().Result("pipeline.test.reason", opened->Context, std::move(*reason));
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> pipelineTestCommand(App& app, sessionProvider session) {
  auto cmd = std::make_unique<cli::Command>("test");
  cmd->SetShort("Read test results from Pipeline steps.")
      .SetExample("  quinda pipeline test summary '#123' --repo workspace/repository");
  // The name must match the one runAggregate compares with; the segments are what separates the
  // two report paths.
  cmd->AddCommand(pipelineTestAggregate(app, session, "summary", {"test_reports"}));
  cmd->AddCommand(pipelineTestAggregate(app, session, "cases", {"test_reports", "test_cases"}));
  // The last user takes the provider by move; the two before it need their own copies.
  cmd->AddCommand(pipelineTestReason(app, std::move(session)));
  return cmd;
}

}  // namespace quinda::app
