/*
 * Turns command arguments, or a person's choice at the terminal, into a run and a step. Arguments
 * are checked for count and form first; what is missing comes from a picker that loads one page,
 * turns its entries into choices, prompts, and goes round again when the next page is asked for. A
 * run reference, typed or picked, is then resolved to a record whose UUID is checked before any
 * caller acts on it. A step is returned as a bare UUID without such a lookup. Prompts may follow
 * notes on standard error, which leaves standard output to the results.
 */
#include "internal/app/pipeline/selection.hpp"

#include <set>

#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/report.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/base/ascii.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

// Five bytes no UUID or branch name can be.
const std::string kNextPage("\0next", 5);
// Bounds the entries taken from one page. The callers ask Bitbucket for the same number through
// pagelen, so a change here belongs in their queries too.
constexpr int kSelectionPageSize = 8;
constexpr int kSelectionMaxPages = 20;

// A list entry the picker reads: a run (or step) with its name.
struct pickerItem {
  pipelinex::Pipeline run;
  std::string name;
  static constexpr auto json_fields() {
    // Inline means the run's own fields are read from the same JSON object as name, not from a
    // nested one.
    return json::Fields(json::Field("", &pickerItem::run, json::kInline),
                        json::Field("name", &pickerItem::name));
  }
};

Error choiceError(std::string message) {
  return clierr::ToError(clierr::New("invalid_pipeline_choice", std::move(message), 7));
}

// A step that ended in failure: where a person looks first on a failed run.
bool failedStep(const pipelinex::State& state) {
  return state.result.name == "FAILED" || state.result.name == "ERROR";
}

// Turns one raw entry into a choice: the value is what the picker returns, the label is what the
// person reads. A branch uses its name for both, a run or step returns its UUID.
Result<promptChoice> choiceOf(std::string_view kind, const std::string& text,
                              bool* failed = nullptr) {
  pickerItem item;
  auto v = json::Parse(text, bitbucket::AnswerParseOptions());
  json::DecodeOptions lenient;
  // Entries hold more fields than the picker reads, so unknown ones are ignored. A known field of
  // the wrong type still fails, such as a number for uuid.
  lenient.allow_unknown_fields = true;
  if (!v || !json::Decode(*v, item, lenient)) {
    return Fail(choiceError(
        "Bitbucket returned an unreadable choice; supply the branch or UUID explicitly."));
  }
  std::string value, label;
  if (kind == "step") {
    value = item.run.uuid;
    label = item.name + " \u00b7 " + pipelineState(item.run.state);
  } else if (kind == "branch") {
    value = label = item.name;
  } else {
    value = item.run.uuid;
    label = "#" + std::to_string(item.run.build_number) + " \u00b7 " +
            pipelineTarget(item.run.target) + " \u00b7 " + pipelineState(item.run.state);
  }
  // A blank value could be chosen but would name nothing, so it is refused before it reaches the
  // prompt.
  if (ascii::TrimSpace(value).empty()) {
    return Fail(choiceError(
        "Bitbucket returned a choice without its identity; supply the branch or UUID explicitly."));
  }
  // Runs and branches report false, so a list of them has no preselected entry.
  if (failed != nullptr) *failed = kind == "step" && failedStep(item.run.state);
  // A branch's label is its name, the value it gives back: shown once. A run
  // or a step is shown with its UUID beneath, the value it gives back.
  return promptChoice{value, authoringLabel(label),
                      kind == "branch" ? std::string() : authoringLabel(value)};
}

}  // namespace

Status pipelineArguments(const std::vector<std::string>& args, std::size_t required,
                         bool interactive) {
  // With two required, one argument passes in a terminal, where the step can be picked, and fails
  // in a script. Three fail in both.
  if (args.size() > required || (!interactive && args.size() != required)) {
    std::string message =
        "Supply a Pipeline UUID or quoted build number, such as '#123'. Find runs with quinda "
        "pipeline list.";
    if (required == 2) message += " Find step UUIDs: quinda pipeline step list '#123'.";
    return clierr::Fail(clierr::New("invalid_arguments", message, 2));
  }
  for (const std::string& arg : args) {
    if (ascii::TrimSpace(arg).empty()) {
      return clierr::Fail(
          clierr::New("invalid_arguments", "Pipeline and step references cannot be empty.", 2));
    }
  }
  // Only the first argument is a run reference, so only it may be a build number. The parsed
  // number is dropped here; this is a check of form ahead of any request.
  if (!args.empty() && args[0].starts_with('#')) {
    if (auto n = pipelineBuildNumber(args[0]); !n) return Fail(n.error());
  }
  return {};
}

namespace {

// A choice for each entry of the page; start becomes the page's first failed
// step, where the picker starts, else stays empty for its first entry.
Result<std::vector<promptChoice>> selectionChoices(std::string_view kind,
                                                   const bitbucket::PageResult& pages,
                                                   std::string& start) {
  std::vector<promptChoice> choices;
  for (const std::string& text : pages.Values) {
    bool failed = false;
    auto choice = choiceOf(kind, text, &failed);
    // One unreadable entry refuses the whole page instead of leaving a gap the person would not
    // notice.
    if (!choice) return Fail(choice.error());
    if (failed && start.empty()) start = choice->Value;
    choices.push_back(std::move(*choice));
  }
  return choices;
}

// The refusal of a page with nothing to choose.
Error emptySelectionPage(std::string_view kind, bool more, int page) {
  // Entries may exist on other pages in these cases, so the error says the list is incomplete.
  // Only an empty first page with nothing after it counts as an empty list.
  if (more || page > 1) {
    return clierr::NewError("pipeline_selection_incomplete",
                            "This page has no selectable entries; the list is "
                            "incomplete. Supply a known branch or UUID.",
                            6);
  }
  return clierr::NewError("pipeline_selection_empty",
                          "No selectable " + std::string(kind) +
                              " was returned. Supply a known branch or UUID; steps "
                              "may not exist until the run starts.",
                          5);
}

}  // namespace

Result<std::string> pickPipelineValue(App& app, const Context& ctx, const Session& session,
                                      std::string_view kind, const std::string& path,
                                      const bitbucket::QueryValues& query) {
  // One allowance for the whole selection: each page's bytes are subtracted, and the remainder
  // bounds the next request.
  std::int64_t budget = bitbucket::kMaxResponseBytes;
  std::set<std::string> seen;
  std::string current = path;
  for (int page = 1;; ++page) {
    if (Error done = ctx.Err()) return Fail(done);
    // The next address comes from the answer, so a list that points back to a page already shown
    // would loop. The first path is recorded as well.
    if (!seen.insert(current).second) {
      return clierr::Fail(
          clierr::New("pagination_cycle",
                      "The selection repeated a page; supply the branch or UUID explicitly.", 7));
    }
    bitbucket::PageOptions bounds;
    bounds.MaxPages = 1;
    bounds.MaxItems = kSelectionPageSize;
    bounds.MaxBytes = budget;
    bitbucket::PageResult pages;
    // The query goes with the first request only; later requests use the next address from the
    // previous page as it stands.
    if (Status s =
            session.Client->Paginate(ctx, current, page == 1 ? &query : nullptr, bounds, pages);
        !s) {
      return Fail(s.error());
    }
    budget -= pages.Bytes;
    std::string start;
    auto choices = selectionChoices(kind, pages, start);
    if (!choices) return Fail(choices.error());
    // A truncated page without a next address cannot be continued, so it is treated as the last
    // one.
    const bool more = pages.Truncated && !pages.Next.empty();
    if (choices->empty()) return Fail(emptySelectionPage(kind, more, page));
    if (more) {
      // On page 20, or once the byte allowance is used up, the person is told that more exist and
      // can still choose from the page at hand, which then has no "Next page" entry.
      if (page < kSelectionMaxPages && budget > 0) {
        choices->push_back(promptChoice{kNextPage, "Next page", ""});
      } else if (Status s = writeAll(*app.Err,
                                     "Selection limit reached. More choices exist; supply the "
                                     "branch or UUID explicitly.\n");
                 !s) {
        return Fail(s.error());
      }
    }
    // Loading the page may have outlasted the context, so it is tested again before a question is
    // put to the person.
    if (Error done = ctx.Err()) return Fail(done);
    const std::string title = "Choose a " + std::string(kind) + " in " +
                              authoringLabel(session.Context.repository) + " (login " +
                              authoringLabel(session.Context.profile) + ", page " +
                              std::to_string(page) + ")";
    auto chosen = app.choosePrompt(title, *choices, start, false);
    if (!chosen) return Fail(pipelineCanceled(chosen.error()));
    // The marker cannot equal a real value, so any other answer is the final choice.
    if (*chosen != kNextPage) return *chosen;
    current = pages.Next;
  }
}

Result<pipelinex::Pipeline> selectedPipeline(App& app, const Context& ctx, const Session& session,
                                             const std::vector<std::string>& args) {
  std::string reference;
  if (!args.empty()) {
    reference = args[0];
  } else {
    auto path = pipelineBase(session, "");
    if (!path) return Fail(path.error());
    // Newest runs come first, since the minus sign reverses the sort by creation time.
    auto picked = pickPipelineValue(app, ctx, session, "run", *path,
                                    {{"sort", {"-created_on"}}, {"pagelen", {"8"}}});
    if (!picked) return Fail(picked.error());
    reference = std::move(*picked);
  }
  // A picked UUID is resolved just like a typed one, so callers get the run's record as it is now
  // and not as it was in the list.
  auto run = resolvePipeline(ctx, session, reference);
  if (!run) return Fail(pipelineRecovery(session, "", run.error(), false));
  if (run->uuid.empty()) {
    return clierr::Fail(clierr::New(
        "invalid_pipeline",
        "Bitbucket did not return the Pipeline UUID; use quinda pipeline list to check the run.",
        7));
  }
  // A build number cannot be compared with a UUID, so the identity check applies to other
  // references only.
  if (!reference.starts_with('#') && !sameRun(reference, run->uuid)) {
    return clierr::Fail(clierr::New("pipeline_identity_mismatch",
                                    "Bitbucket returned a different run; no action was taken.", 6));
  }
  return run;
}

Result<openedPipeline> openSelectedPipeline(App& app, const sessionProvider& open,
                                            const Context& ctx,
                                            const std::vector<std::string>& args) {
  auto session = open(ctx);
  if (!session) return Fail(session.error());
  auto run = selectedPipeline(app, ctx, *session, args);
  if (!run) return Fail(run.error());
  // The session is moved out last, because selectedPipeline still needed it for its requests.
  return openedPipeline{std::move(*session), std::move(*run)};
}

Result<std::string> selectedPipelineStep(App& app, const Context& ctx, const Session& session,
                                         const std::vector<std::string>& args,
                                         const pipelinex::Pipeline& run) {
  // Returned as typed; pipelineArguments is where blank references are refused, so it should run
  // first.
  if (args.size() == 2) return args[1];
  // Shows which run the steps belong to before the picker asks for one, and its state helps
  // explain a list that is still empty.
  if (Status s = writeAll(*app.Err, "Run #" + std::to_string(run.build_number) + ": " +
                                        authoringLabel(pipelineState(run.state)) + " (" +
                                        authoringLabel(run.uuid) + ")\n");
      !s) {
    return Fail(s.error());
  }
  auto path = pipelineBase(session, run.uuid, {"steps"});
  if (!path) return Fail(path.error());
  return pickPipelineValue(app, ctx, session, "step", *path, {{"pagelen", {"8"}}});
}

}  // namespace quinda::app
