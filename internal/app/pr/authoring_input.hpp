// How the authoring commands read what they publish from the command line,
// files, pipes and the terminal: the text flags, the advanced JSON input, the
// guided questions and the confirmation of pull-request changes. The request
// bodies themselves are built by authoring.hpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/pr/authoring.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

// True when any of the named flags was set on the command line.
bool supplied(const cli::Command& cmd, const std::vector<std::string>& names);
// Absent when the flag was not set on the command line, else its value.
std::optional<std::string> flagString(const cli::Command& cmd, const std::string& name);

// Registers --<name> (with -b for "body") and --<name>-file.
void addAuthoringTextFlags(cli::Command& cmd, const std::string& name);

// The text of --<name> or --<name>-file (a UTF-8 regular file, or "-" for a
// pipe), at most 256 KiB; absent when neither was given.
Result<std::optional<std::string>> authoringText(App& app, const cli::Command& cmd,
                                                 const std::string& name);

// The advanced JSON object of --input (a file, or "-" for a pipe), or piped
// into the command when no simple option was given; none when there is none.
// Numbers keep their written digits.
Result<std::optional<json::Value>> authoringJSON(App& app, const cli::Command& cmd, bool simple);

// One answer to a guided question, taken exactly as typed.
Result<std::string> authoringLine(App& app, const std::string& label);

// An interrupted prompt becomes "prompt_canceled" "authoring canceled;
// nothing was published" (exit 130); anything else is unchanged.
Error authoringPromptError(const Error& err);

// Asks for what a create lacks, or which one field an edit changes.
Status guidePRFields(App& app, prFields& fields, bool create);

// The body of `pr create` or `pr edit`: the advanced JSON object as given, or
// the fields from the flags (guided at a terminal), validated.
Result<json::Value> prAuthoringBody(App& app, const cli::Command& cmd, bool create);

// The body of a comment or task command: the advanced JSON object (when
// allowed) or the text body.
Result<json::Value> resourceAuthoringBody(App& app, const cli::Command& cmd, bool jsonAllowed);

// With --yes passes; outside a guided terminal "confirmation_required" (9);
// else shows the preview and asks to "publish these PR changes".
Status confirmAuthoring(App& app, const std::string& preview, bool yes);

}  // namespace quinda::app
