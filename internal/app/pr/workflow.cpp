/*
 * Supports pull request actions in a terminal: settles which pull request is meant, reads it,
 * checks that it can be acted on, and builds the texts shown before and after the action.
 * workflowID turns an argument into an id, or gives an empty string when pickWorkflowPR may let
 * the user choose one. workflowPR then fetches the record without judging it, so
 * validateWorkflowSnapshot has to pass before the hashes are relied on. The previews put pull
 * request and session text through authoringLabel, and workflowRecovery adds a read command to
 * errors that leave the remote state in doubt. The functions here send no mutations themselves.
 */
#include "internal/app/pr/workflow.hpp"

#include <fmt/format.h>

#include <set>

#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/base/ascii.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

// The first entry must stay the generic command line: currentValuesError writes its own command
// with the caller's values and takes the entries from index 1 on.
constexpr const char* kGuidance[] = {
    "Check the current values with: quinda pr view 42 --repo workspace/repository --output json",
    "  Read data.source.commit.hash, data.destination.commit.hash and context.repository_uuid.",
    "  Keep both hashes from the code you reviewed; compare them before publication.",
    "  If either changed, review the changes before using new hashes.",
    "  Use the same profile and repository for the lookup and the action.",
};

// A word of a read command stays bare only when a shell cannot read it as
// anything but itself.
bool bareWord(std::string_view word) {
  // An empty word left bare would vanish from the command and shift the words after it.
  if (word.empty()) return false;
  for (char c : word) {
    // Only ASCII letters and digits pass, so a word with a space, a slash or a UTF-8 byte gets
    // quoted.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
  }
  return true;
}

// The value of a readiness member as the checks text shows it.
std::string plain(const json::Value& readiness, std::string_view key) {
  // A missing member and a value that is not an object both show as "<nil>", so the text does not
  // pass off an unknown value as false or 0.
  const json::Value* v = readiness.IsObject() ? readiness.Find(key) : nullptr;
  if (v == nullptr) return "<nil>";
  if (v->IsBool()) return v->AsBool() ? "true" : "false";
  if (v->IsNumber()) return std::string(v->NumberText());
  if (v->IsString()) return std::string(v->Str());
  return json::Write(*v);
}

// Reads the "complete" flag one level down, in the nested "readiness" object, while plain reads
// members of the outer one. Anything but a boolean true counts as incomplete.
bool readinessComplete(const json::Value& readiness) {
  const json::Value* r = readiness.IsObject() ? readiness.Find("readiness") : nullptr;
  const json::Value* c = r != nullptr && r->IsObject() ? r->Find("complete") : nullptr;
  return c != nullptr && c->IsBool() && c->AsBool();
}

// True when item is an object whose state (its name in any letter case) is
// the text good in any letter case.
bool hasState(const std::string& raw, std::string_view good) {
  // An entry that does not parse counts as not being in the good state, so reviewPreview reports
  // it as a problem instead of dropping it.
  auto v = json::Parse(raw, bitbucket::AnswerParseOptions());
  if (!v || !v->IsObject()) return false;
  for (const auto& [key, value] : v->Members()) {
    if (ascii::EqualFold(key, "state")) {
      // The first member named "state" in any letter case decides; a later one is not looked at.
      return value.IsString() && ascii::EqualFold(value.Str(), good);
    }
  }
  return false;
}

}  // namespace

std::string currentValuesGuidance() {
  std::string out;
  for (const char* line : kGuidance) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string currentValuesHelp() {
  return "\n" + currentValuesGuidance();
}

// Values the user did not give fall back to the placeholders of the general guidance. With id 7
// and no repository or profile, the command reads "quinda pr view 7 --repo workspace/repository
// --output json".
std::string currentValuesError(const std::string& sentence, const givenPR& given) {
  std::string out = sentence + "\n  Check the current values with: quinda pr view ";
  out += given.id.empty() ? "42" : given.id;
  out += " --repo ";
  out +=
      given.repository.empty() ? "workspace/repository" : bitbucket::singleQuoted(given.repository);
  if (!given.profile.empty()) out += " --profile " + bitbucket::singleQuoted(given.profile);
  out += " --output json";
  for (size_t i = 1; i < std::size(kGuidance); ++i) out += std::string("\n  ") + kGuidance[i];
  return out;
}

Result<std::string> workflowID(const std::vector<std::string>& args, bool pickerAllowed) {
  if (args.empty()) {
    // Success with an empty string means that no number was given; a caller that allows the picker
    // must test for it before using the id in a path.
    if (pickerAllowed) return std::string();
    return clierr::Fail(clierr::New("invalid_arguments",
                                    "Supply a PR number; use quinda pr list to find it. A PR "
                                    "picker is available in a human terminal without --yes.",
                                    2));
  }
  if (args.size() > 1) {
    return clierr::Fail(clierr::New("invalid_arguments", "Supply one PR number.", 2));
  }
  auto n = pullRequestNumber(args[0]);
  if (!n) return Fail(n.error());
  // Written back from the parsed number, so the id has the same plain decimal form that
  // validateWorkflowSnapshot compares with.
  return std::to_string(*n);
}

// Tells an option left out from one given blank. The first is fine and leads to the guided lookup;
// the second is refused, so that an empty value, say from an unset shell variable, does not
// quietly drop the expectation.
Status workflowExpectations(const cli::Command& cmd, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const cli::Flag* flag = cmd.LookupFlag(name);
    if (flag == nullptr || !flag->Changed()) continue;
    // A flag of another type has no text to read here, so it is refused as empty once it is set.
    std::string value = flag->Type() == cli::FlagType::kString ? flag->GetString() : "";
    if (ascii::TrimSpace(value).empty()) {
      return clierr::Fail(
          clierr::Field(name, "cannot be empty; omit the option to use guided terminal lookup"));
    }
  }
  return {};
}

namespace {

// The walk of one page of the open pull requests, within what is left of
// the byte budget.
bitbucket::PageOptions pickerBounds(std::int64_t budget) {
  bitbucket::PageOptions bounds;
  // One page per call, because the user decides after each page whether to go on.
  bounds.MaxPages = 1;
  bounds.MaxItems = kPickerPageSize;
  bounds.MaxBytes = budget;
  return bounds;
}

// A row for each pull request of the page; an entry that does not read as
// one is refused.
Result<std::vector<promptChoice>> pickerRows(const bitbucket::PageResult& read) {
  std::vector<promptChoice> rows;
  for (const std::string& raw : read.Values) {
    prx::PullRequest pr;
    auto v = json::Parse(raw, bitbucket::AnswerParseOptions());
    // The order matters: Into fills pr only after the parse succeeded, and pr.id is read only
    // after that. One unusable entry refuses the whole page, so the user is not shown a list with
    // silent gaps.
    bool usable = v && static_cast<bool>(bitbucket::Into(pr)(*v)) && pr.id > 0;
    if (!usable) {
      return clierr::Fail(clierr::New(
          "invalid_pull_request",
          "Bitbucket returned an unusable PR list entry; supply a PR number instead.", 7));
    }
    // The value returned on selection is the bare number, while the label reads like "#42 Title"
    // and the detail like "feature -> main". As these values are digits, they cannot clash with
    // the "next" row.
    rows.push_back({std::to_string(pr.id), fmt::format("#{} {}", pr.id, authoringLabel(pr.title)),
                    authoringLabel(pr.source.branch.name + " -> " + pr.destination.branch.name)});
  }
  return rows;
}

// The refusal of a page with nothing to choose.
Error emptyPickerPage(int page, bool more) {
  // Only an empty first page with nothing after it proves that there are no open pull requests. An
  // empty later page, or one cut off by a limit, gets the weaker "incomplete" error.
  if (page == 1 && !more) {
    return clierr::NewError("no_open_pull_requests",
                            "No open PRs were returned. Use quinda pr list or supply a PR number.",
                            5);
  }
  return clierr::NewError(
      "pr_selection_incomplete",
      "No selectable PRs on this page. Use quinda pr list or supply a PR number.", 6);
}

}  // namespace

// Shows one page at a time until the user picks a number or an error ends it. The result is the
// chosen id as text; the record still has to be fetched with workflowPR.
Result<std::string> pickWorkflowPR(App& app, const Context& ctx, const Session& session,
                                   const std::string& verb) {
  auto listPath = bitbucket::RepoPath(session.Context.repository, {"pullrequests"});
  if (!listPath) return Fail(listPath.error());
  const bitbucket::QueryValues firstQuery{{"state", {"OPEN"}},
                                          {"pagelen", {std::to_string(kPickerPageSize)}},
                                          {"sort", {"-updated_on"}}};
  // Shared by all pages: what each read uses is taken off, and the next page may read only what is
  // left.
  std::int64_t budget = kPickerByteBudget;
  std::set<std::string> seen;
  std::string path = *listPath;
  for (int page = 1;; ++page) {
    if (Error done = ctx.Err()) return Fail(done);
    // A next link leading back to a page already read would otherwise have the user going round in
    // circles.
    if (!seen.insert(path).second) {
      return clierr::Fail(clierr::New(
          "pagination_cycle", "The PR list repeated a page; supply a PR number instead.", 7));
    }
    bitbucket::PageResult read;
    // The query goes with the first request only; later pages follow the server's next link, which
    // carries its own query.
    if (Status s = session.Client->Paginate(ctx, path, page == 1 ? &firstQuery : nullptr,
                                            pickerBounds(budget), read);
        !s) {
      return Fail(s.error());
    }
    budget -= read.Bytes;
    auto rows = pickerRows(read);
    if (!rows) return Fail(rows.error());
    const bool more = read.Truncated && !read.Next.empty();
    if (more) {
      // "Next page" is offered only while pages and bytes remain, and this is what bounds the
      // loop. Past either limit the user is told on the error stream that more exist and can still
      // choose from the current page.
      if (page < kPickerMaxPages && budget > 0) {
        rows->push_back({"next", "Next page", ""});
      } else if (Status s = writeAll(*app.Err,
                                     "PR selection limit reached. More PRs exist; use quinda pr "
                                     "list or supply a PR number.\n");
                 !s) {
        return Fail(s.error());
      }
    }
    // Runs after the "next" row is added, so an empty page that has a successor within the limits
    // still lets the user move on.
    if (rows->empty()) return Fail(emptyPickerPage(page, more));
    // Checked again after the read, so a command canceled meanwhile does not open a prompt.
    if (Error done = ctx.Err()) return Fail(done);
    const std::string title = fmt::format("Choose a PR to {} in {} (login {}, page {})", verb,
                                          authoringLabel(session.Context.repository),
                                          authoringLabel(session.Context.profile), page);
    auto chosen = app.choosePrompt(title, *rows, "", false);
    if (!chosen) return Fail(workflowCanceled(verb, chosen.error()));
    if (*chosen != "next") return *chosen;
    path = read.Next;
  }
}

Result<prx::PullRequest> workflowPR(const Context& ctx, const Session& session,
                                    std::string_view id) {
  auto path = prBase(session, id);
  if (!path) return Fail(path.error());
  prx::PullRequest pr;
  auto resp = session.Client->JSON(ctx, "GET", *path, {}, false, std::nullopt, bitbucket::Into(pr));
  if (!resp) return Fail(resp.error());
  return pr;
}

// id must be the plain decimal form: "42" matches pull request 42, "042" does not. Identity and
// hashes come before the state, so a malformed answer is reported as such and not as a closed pull
// request.
Status validateWorkflowSnapshot(std::string_view id, const prx::PullRequest& pr) {
  if (pr.id <= 0 || std::to_string(pr.id) != id ||
      ascii::TrimSpace(pr.source.commit.hash).empty() ||
      ascii::TrimSpace(pr.destination.commit.hash).empty()) {
    return clierr::Fail(clierr::New(
        "invalid_pull_request",
        "The current PR is missing its identity or commit hashes; nothing was published.", 7));
  }
  if (pr.state != "OPEN") {
    return clierr::Fail(
        clierr::New("pull_request_not_open",
                    "The selected pull request is no longer open; nothing was published.", 6));
  }
  return {};
}

// Each line ends in a newline, which reviewPreview relies on when it appends its own lines.
std::string workflowPreview(const std::string& heading, const model::Context& context,
                            const prx::PullRequest& pr) {
  std::string out = fmt::format("{} PR #{}\n", heading, pr.id);
  out += "Login: " + authoringLabel(context.profile) + "\n";
  out += "Repository: " + authoringLabel(context.repository) + "\n";
  out += "Repository ID: " + authoringLabel(context.repository_uuid) + "\n";
  out += "Title: " + authoringLabel(pr.title) + "\n";
  out += "Branches: " + authoringLabel(pr.source.branch.name) + " -> " +
         authoringLabel(pr.destination.branch.name) + "\n";
  out += "Source commit: " + authoringLabel(pr.source.commit.hash) + "\n";
  out += "Destination commit: " + authoringLabel(pr.destination.commit.hash) + "\n";
  out += "State: " + authoringLabel(pr.state) + "\n";
  return out;
}

Result<std::string> reviewPreview(const Context& ctx, const Session& session, std::string_view id,
                                  const std::string& heading, const prx::PullRequest& pr) {
  std::string out = workflowPreview(heading, session.Context, pr);
  struct component {
    const char* segment;
    const char* label;
    const char* good;
  };
  // Both reads take one page of at most 50 entries, since this is a summary to decide by and not a
  // full check. Entries beyond it are not counted, and the line then says so.
  for (const component& c :
       {component{"statuses", "Checks", "SUCCESSFUL"}, component{"tasks", "Tasks", "RESOLVED"}}) {
    auto path = prBase(session, id, {c.segment});
    if (!path) return Fail(path.error());
    bitbucket::PageOptions bounds;
    bounds.MaxPages = 1;
    bounds.MaxItems = 50;
    bounds.MaxBytes = 1048576;
    bitbucket::PageResult read;
    if (Status s = session.Client->Paginate(ctx, *path, nullptr, bounds, read); !s) {
      // Cancellation, a stop error and exit code 3 end the preview. Other failures only mark the
      // line "unavailable", so a failed read of checks or tasks does not block the review.
      if (Error done = ctx.Err()) return Fail(done);
      const Error& err = s.error();
      if (IsStop(err) || clierr::Exit(err) == 3) {
        return Fail(err);
      }
      out += std::string(c.label) + ": unavailable\n";
      continue;
    }
    std::size_t bad = 0;
    for (const std::string& raw : read.Values) {
      // Unknown counts as bad. With 50 statuses, two failed and one without a state, the line
      // reads "Checks: 50 returned, 3 not successful or unknown".
      if (!hasState(raw, c.good)) ++bad;
    }
    const std::size_t total = read.Values.size();
    // Comparing with a string_view compares the text; two const char* would compare addresses.
    out += c.segment == std::string_view("statuses")
               ? fmt::format("Checks: {} returned, {} not successful or unknown", total, bad)
               : fmt::format("Tasks: {} unresolved or unknown among {} returned", bad, total);
    if (read.Truncated) out += "; incomplete, more results exist";
    out += "\n";
  }
  out += "This records a review decision; it does not merge code.\n";
  return out;
}

// Absent members stay visible: {"unresolved_tasks": 2} alone gives "Checks complete: false",
// "Conflicts: <nil>" and "Unresolved tasks: 2".
std::string mergeChecksText(const json::Value& readiness) {
  std::string out;
  out += fmt::format("Checks complete: {}\n", readinessComplete(readiness) ? "true" : "false");
  out += "Conflicts: " + plain(readiness, "has_conflicts") + "\n";
  out += "Unresolved tasks: " + plain(readiness, "unresolved_tasks") + "\n";
  out += "Build checks: " + plain(readiness, "statuses_count") + " returned, " +
         plain(readiness, "non_successful_statuses") + " not successful\n";
  out +=
      "Branch restrictions readable: " + plain(readiness, "branch_restrictions_authorized") + "\n";
  return out;
}

// Builds a line meant to be pasted into a shell. Repository and profile are quoted without a test,
// and the profile is named when there is one so that the lookup uses the same login as the action.
std::string workflowPRReadCommand(const model::Context& context,
                                  const std::vector<std::string>& words) {
  std::string out = "quinda pr";
  for (const std::string& w : words) out += " " + (bareWord(w) ? w : bitbucket::singleQuoted(w));
  out += " --repo " + bitbucket::singleQuoted(context.repository);
  if (!context.profile.empty()) out += " --profile " + bitbucket::singleQuoted(context.profile);
  return out;
}

Error workflowRecovery(const model::Context& context, std::string_view id, const Error& err) {
  Error filtered = workflowMutationError(err);
  const clierr::Error* found = clierr::Find(filtered);
  // Only an unknown or partial outcome needs a look at the remote state; other errors go back as
  // workflowMutationError left them.
  if (found == nullptr ||
      (found->Outcome != clierr::OutcomeUnknown && found->Outcome != clierr::OutcomePartial)) {
    return filtered;
  }
  // Find gives a const view into the filtered error, so the change is made on a copy. The new list
  // replaces any reconciliation the error already had.
  auto copy = std::make_shared<clierr::Error>(*found);
  copy->Reconciliation = {workflowPRReadCommand(context, {"view", std::string(id)})};
  return clierr::ToError(copy);
}

}  // namespace quinda::app
