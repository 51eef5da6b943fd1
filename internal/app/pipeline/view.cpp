// `pipeline view` and `pipeline status`: one run's record, without waiting.
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/selection.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

constexpr int kViewSteps = 100;

// A step as the view lists it: its name and state.
struct viewStep {
  std::string name;
  pipelinex::State state;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("name", &viewStep::name),
                        json::Field("state", &viewStep::state));
  }
};

// The run's steps, one line each with its state, after the record a person
// reads (text and table output; JSON keeps the record alone). A step list
// that cannot be read is said on standard error, and the view stands.
Status writeSteps(App& app, const Context& ctx, const Session& session,
                  const pipelinex::Pipeline& run) {
  auto path = pipelineBase(session, run.uuid, {"steps"});
  if (!path) return {};
  bitbucket::PageOptions bounds;
  bounds.MaxPages = 1;
  bounds.MaxItems = kViewSteps;
  bitbucket::PageResult page;
  const bitbucket::QueryValues query{{"pagelen", {std::to_string(kViewSteps)}}};
  if (Status s = session.Client->Paginate(ctx, *path, &query, bounds, page); !s) {
    return writeAll(*app.Err,
                    "Steps could not be read: " + authoringLabel(s.error().Message()) + "\n");
  }
  std::string text = page.Values.empty() ? "Steps: none yet\n" : "Steps:\n";
  json::DecodeOptions lenient;
  lenient.allow_unknown_fields = true;
  for (const std::string& item : page.Values) {
    viewStep step;
    auto v = json::Parse(item, bitbucket::AnswerParseOptions());
    if (!v || !json::Decode(*v, step, lenient)) continue;
    text += "  " + authoringLabel(step.name) + " \u00b7 " +
            authoringLabel(pipelineState(step.state)) + "\n";
  }
  if (page.Truncated) text += "  (more steps: quinda pipeline step list)\n";
  return writeAll(*app.Out, text);
}

}  // namespace

std::unique_ptr<cli::Command> pipelineViewCommand(App& app, sessionProvider session,
                                                  const std::string& name) {
  auto cmd = std::make_unique<cli::Command>(name);
  cmd->SetPattern("[pipeline-uuid|#build-number]")
      .SetShort(name == "view" ? "Show the details of a Pipeline run."
                               : "Show a Pipeline run's current state without waiting.")
      .SetExample("  quinda pipeline " + name + " --repo workspace/repository")
      .SetArgs(cli::MaximumNArgs(1));
  cmd->SetRun([&app, session = std::move(session), name](
                  cli::Command& c, const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    if (Status s = pipelineArguments(args, 1, guidedSetup(app)); !s) return s;
    auto opened = openSelectedPipeline(app, session, ctx, args);
    if (!opened) return Fail(opened.error());
    Status written =
        app.writer().Result("pipeline." + name, opened->session.Context, json::Encode(opened->run));
    if (!written || name != "view") return written;
    if (!app.writer().HumanResults()) return written;
    return writeSteps(app, ctx, opened->session, opened->run);
  });
  return cmd;
}

}  // namespace quinda::app
