/*
 * Turns flags, files, pipes and terminal answers into the JSON body that an authoring command
 * publishes, and asks for consent before it goes out. A body builder takes the advanced JSON
 * object first, then the text flags, and asks guided questions only for what is still missing.
 * Both file-reading paths share one bounded reader, which reports an overrun through a flag that
 * its caller must test. An absent value and an empty string stay distinct along the way, because
 * an empty description is itself a change. Prompt failures pass through one mapping, so an
 * interrupt reads as a canceled authoring.
 */
#include "internal/app/pr/authoring_input.hpp"

#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/prompts.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::app {
namespace {

bool validUTF8(std::string_view text) {
  return json::utf8::Valid(text.data(), text.size());
}

// The bytes of a file flag's value: "-" reads standard input, anything else
// names a regular file. The failure of each step gets its own detail.
struct sourceDetails {
  // The flag name that errors are reported under. Callers fill this struct by position and its
  // members are all strings, so a changed order would still compile and would only mix up the
  // messages.
  std::string field;
  std::string terminal;  // "-" while standard input is a terminal
  std::string open;
  std::string notRegular;
  std::string read;
};

// An input over the limit is not an error here: the reader sets *over, and the caller tests it
// after a successful result to word its own failure.
Result<std::string> readSource(App& app, const Context& ctx, const std::string& value,
                               std::size_t limit, bool* over, const sourceDetails& d) {
  if (value == "-") {
    // This comes before the read, which at a terminal would wait for typed input.
    if (isTerminalReader(*app.In)) return clierr::Fail(clierr::Field(d.field, d.terminal));
    auto data = readStreamBytes(ctx, *app.In, limit, over);
    if (data) return data;
    // An interrupt while the pipe is silent ends authoring before anything is sent.
    if (ctx.Done()) return Fail(authoringPromptError(data.error()));
    return clierr::Fail(clierr::Field(d.field, d.read));
  }
  userFileFailure why = userFileFailure::none;
  auto data = readUserFileWith(value, limit, over, &why);
  if (data) return data;
  // The file was reached but is of the wrong kind, so the fixed hint is the whole message and no
  // cause is added.
  if (why == userFileFailure::notRegular) return clierr::Fail(clierr::Field(d.field, d.notRegular));
  // The step that failed, then the file and the cause ("open PATH: reason").
  const std::string& step = why == userFileFailure::read ? d.read : d.open;
  return clierr::Fail(clierr::Field(d.field, step + ": " + data.error().Message()));
}

}  // namespace

// A name the command does not register counts as not set, so one list can serve commands with
// different flags.
bool supplied(const cli::Command& cmd, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const cli::Flag* flag = cmd.LookupFlag(name);
    if (flag != nullptr && flag->Changed()) return true;
  }
  return false;
}

// Presence is decided by Changed and not by the value: --title "" gives an empty string, while
// leaving the flag out gives nothing.
std::optional<std::string> flagString(const cli::Command& cmd, const std::string& name) {
  const cli::Flag* flag = cmd.LookupFlag(name);
  if (flag == nullptr || !flag->Changed()) return std::nullopt;
  return flag->GetString();
}

void addAuthoringTextFlags(cli::Command& cmd, const std::string& name) {
  cmd.Flags().String(name, name == "body" ? 'b' : '\0', "", "plain text " + name);
  cmd.Flags().String(name + "-file", '\0', "", "read plain text from a UTF-8 file or - for a pipe");
}

Result<std::optional<std::string>> authoringText(App& app, const cli::Command& cmd,
                                                 const std::string& name) {
  const std::string fileFlag = name + "-file";
  auto text = flagString(cmd, name);
  auto file = flagString(cmd, fileFlag);
  // The conflict is about presence, so an empty --body beside --body-file is refused too.
  if (text && file) {
    return clierr::Fail(clierr::Field(name, "choose either --" + name + " or --" + fileFlag));
  }
  // Inline text leaves here without the size and UTF-8 checks below; textPayload and
  // prFields::validate apply theirs later.
  if (!file) return text;
  if (file->empty()) {
    return clierr::Fail(clierr::Field(fileFlag, "provide a file path or - for a pipe"));
  }
  const sourceDetails details{
      fileFlag,
      "pipe plain text into this command or provide a text file; terminal EOF input is not "
      "supported",
      "could not open the text file", "use a regular text file or - for a pipe",
      "could not read the text"};
  bool over = false;
  auto data = readSource(app, cmd.Ctx(), *file, kMaxAuthoringText, &over, details);
  if (!data) return Fail(data.error());
  // Size is tested before encoding, so an oversized file is reported as such whatever its bytes
  // are.
  if (over) return clierr::Fail(clierr::Field(fileFlag, "text must not exceed 256 KiB"));
  if (!validUTF8(*data)) return clierr::Fail(clierr::Field(fileFlag, "must contain UTF-8 text"));
  return std::optional<std::string>(std::move(*data));
}

Result<std::optional<json::Value>> authoringJSON(App& app, const cli::Command& cmd, bool simple) {
  auto input = flagString(cmd, "input");
  if (input && simple) {
    return clierr::Fail(
        clierr::Field("input", "choose JSON --input or simple text options, not both"));
  }
  // Without --input, standard input is read only when no simple option was given and it is not a
  // terminal. A scripted call with --title therefore never waits on a pipe it did not mean to use.
  if (!input && (simple || isTerminalReader(*app.In))) return std::optional<json::Value>();
  const std::string source = input.value_or("-");
  if (source.empty()) {
    return clierr::Fail(clierr::Field("input", "provide a JSON file or - for a pipe"));
  }
  const sourceDetails details{
      "input",
      "use --input changes.json or pipe JSON with --input -; terminal EOF input is not supported",
      "could not open the JSON file", "use a regular JSON file or - for a pipe",
      "could not read JSON"};
  bool over = false;
  auto data = readSource(app, cmd.Ctx(), source, kMaxUserInputBytes, &over, details);
  if (!data) return Fail(data.error());
  if (over) return clierr::Fail(clierr::New("input_too_large", "input JSON exceeds 32 MiB", 2));
  // A blank pipe nobody asked for, such as an empty standard input in a script, means no JSON, and
  // the caller goes on to the flags. With an explicit --input - the same blank text reaches the
  // parser and fails as invalid_json.
  if (!input && ascii::TrimSpace(*data).empty()) return std::optional<json::Value>();
  if (!validUTF8(*data)) {
    return clierr::Fail(clierr::New("invalid_json", "JSON must contain UTF-8 text", 2));
  }
  json::ParseOptions options;
  options.duplicates = json::Duplicates::Keep;
  auto value = json::Parse(*data, options);
  if (!value || !value->IsObject()) {
    auto rec = clierr::New("invalid_json", "provide one JSON object, without trailing content", 2);
    // Only a parse failure has a cause to attach. Input such as [1] parses well and is refused
    // merely for not being an object.
    if (!value) rec->SetCause(value.error());
    return clierr::Fail(rec);
  }
  return std::optional<json::Value>(std::move(*value));
}

// The interrupt is recognised by its exit status, 130, the shell convention of 128 plus signal 2.
// A null error is returned before its status is looked at.
Error authoringPromptError(const Error& err) {
  if (!err || clierr::Exit(err) != 130) return err;
  return clierr::ToError(
      clierr::New("prompt_canceled", "authoring canceled; nothing was published", 130));
}

// The question is written to app.Err, which keeps standard output for the command's result.
Result<std::string> authoringLine(App& app, const std::string& label) {
  auto answer = readPromptLine(*app.In, *app.Err, label, "", false);
  if (!answer) return Fail(authoringPromptError(answer.error()));
  return answer;
}

// Answers are stored without validation, and a failure midway can leave some fields filled; the
// caller then drops them all. The checks on the answers come later, in payload.
Status guidePRFields(App& app, prFields& fields, bool create) {
  if (create) {
    // Pointers to the fields let one loop ask in a fixed order and write each answer in place. A
    // field already set by a flag is skipped.
    const std::pair<std::optional<std::string>*, const char*> asked[] = {
        {&fields.Title, "PR title"},
        {&fields.Source, "Source branch"},
        {&fields.Destination, "Destination branch"}};
    for (const auto& [field, label] : asked) {
      if (field->has_value()) continue;
      auto answer = authoringLine(app, label);
      if (!answer) return Fail(answer.error());
      *field = std::move(*answer);
    }
    if (!fields.Description) {
      auto answer = authoringLine(
          app, "Description (optional; Enter to skip; use --description-file for longer text)");
      if (!answer) return Fail(answer.error());
      // Enter leaves the description absent, so the body has no description key instead of an
      // empty one.
      if (!answer->empty()) fields.Description = std::move(*answer);
    }
    return {};
  }
  const std::vector<promptChoice> choices{{"title", "Title", ""},
                                          {"description", "Description", ""},
                                          {"destination", "Destination branch", ""},
                                          {"clear", "Clear the description", ""}};
  auto chosen = app.choosePrompt("What would you like to change?", choices, "title", false);
  if (!chosen) return Fail(authoringPromptError(chosen.error()));
  if (*chosen == "clear") {
    // Present but empty is what makes payload write "description":"". Clearing needs its own
    // choice because an empty answer to the description question changes nothing.
    fields.Description = "";
    return {};
  }
  auto answer = authoringLine(app, "New " + *chosen);
  if (!answer) return Fail(answer.error());
  if (*chosen == "title") {
    fields.Title = std::move(*answer);
  } else if (*chosen == "description") {
    // After an empty answer no field is set, and payload refuses the edit because no changes were
    // selected.
    if (!answer->empty()) fields.Description = std::move(*answer);
  } else {
    // Only "destination" is left here, since "clear" has already returned.
    fields.Destination = std::move(*answer);
  }
  return {};
}

Result<json::Value> prAuthoringBody(App& app, const cli::Command& cmd, bool create) {
  const bool simple =
      supplied(cmd, {"title", "description", "description-file", "source", "destination"});
  auto advanced = authoringJSON(app, cmd, simple);
  if (!advanced) return Fail(advanced.error());
  if (*advanced) return std::move(**advanced);
  auto description = authoringText(app, cmd, "description");
  if (!description) return Fail(description.error());
  prFields fields;
  fields.Title = flagString(cmd, "title");
  fields.Destination = flagString(cmd, "destination");
  fields.Description = std::move(*description);
  if (create) fields.Source = flagString(cmd, "source");
  // The check is not final yet: missing fields are tolerated because the questions may still
  // supply them, while a blank title or bad UTF-8 stops the command before anyone is asked.
  if (Status s = fields.validate(create, false); !s) return Fail(s.error());
  if (guidedSetup(app)) {
    // For a create, --title alone leads to questions about source, destination and description,
    // but with all three required fields set nothing is asked, not even the description. An edit
    // is guided only when no simple option was given.
    const bool guide = create ? (!fields.Title || !fields.Source || !fields.Destination) : !simple;
    if (guide) {
      if (Status s = guidePRFields(app, fields, create); !s) return Fail(s.error());
    }
  }
  return payload(fields, create);
}

Result<json::Value> resourceAuthoringBody(App& app, const cli::Command& cmd, bool jsonAllowed) {
  // When JSON is not allowed, piped input is left unread unless --body-file - asks for it.
  if (jsonAllowed) {
    auto advanced = authoringJSON(app, cmd, supplied(cmd, {"body", "body-file"}));
    if (!advanced) return Fail(advanced.error());
    if (*advanced) return std::move(**advanced);
  }
  auto text = authoringText(app, cmd, "body");
  if (!text) return Fail(text.error());
  // An empty --body counts as given, so it brings no question and is left for textPayload to
  // refuse.
  if (!*text && guidedSetup(app)) {
    auto answer = authoringLine(app, "Text (use --body-file for longer text)");
    if (!answer) return Fail(answer.error());
    *text = std::move(*answer);
  }
  if (!*text) return clierr::Fail(clierr::Field("body", "provide --body TEXT or --body-file FILE"));
  return textPayload(**text);
}

// With yes set, the preview is not shown at all.
Status confirmAuthoring(App& app, const std::string& preview, bool yes) {
  if (yes) return {};
  if (!guidedSetup(app)) {
    return clierr::Fail(clierr::New("confirmation_required",
                                    "PR changes require --yes outside a human terminal", 9));
  }
  if (Status s = writeAll(*app.Err, preview + "\n"); !s) return s;
  // A refusal keeps its own error; only an interrupt is turned into prompt_canceled.
  if (Status s = app.confirm("publish these PR changes", false); !s) {
    return Fail(authoringPromptError(s.error()));
  }
  return {};
}

}  // namespace quinda::app
