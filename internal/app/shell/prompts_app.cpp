// The application's prompt operations: choices and confirmations on its own
// streams, and the result of setup-style commands.
#include "internal/app/app.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/sys/terminal.hpp"

namespace quinda::app {
namespace {

// The whole answer must match, in any letter case: "YES" passes and "yess" does not. Spaces are
// not handled here, so confirm asks for a trimmed answer.
bool isYes(std::string_view answer) {
  return ascii::EqualFold(answer, "y") || ascii::EqualFold(answer, "yes");
}

}  // namespace

Result<std::string> App::choosePrompt(const std::string& title,
                                      const std::vector<promptChoice>& choices,
                                      const std::string& def, bool required) {
  // Checked before the title or any choice is written, so a script gets only the error.
  if (!isTerminalReader(*In)) {
    return clierr::Fail(clierr::New("interactive_required",
                                    "use explicit options when input is not a terminal", 2));
  }
  // Arrow keys need an error stream that is a terminal and a TERM other than "dumb"; an unset TERM
  // counts as capable. Otherwise the user types a number.
  bool keys = getenv("TERM").value_or("") != "dumb" && isTerminalWriter(*Err);
  // Declared outside the if block so that raw mode lasts until chooseFromRequired has returned.
  std::optional<sys::RawMode> raw;
  if (keys) {
    // The descriptor can be dereferenced because only a stream that has one passes
    // isTerminalReader.
    auto entered = sys::RawMode::Enter(*In->Descriptor());
    if (!entered) return Fail(entered.error());
    raw.emplace(std::move(*entered));
  }
  return chooseFromRequired(*In, *Err, title, choices, def, keys, required);
}

Result<std::string> App::choose(const std::string& title, const std::vector<promptChoice>& choices,
                                const std::string& def) {
  return choosePrompt(title, choices, def, false);
}

Status App::confirm(const std::string& action, bool yes) {
  // Returns before the input is looked at, so --yes also works without a terminal.
  if (yes) return {};
  if (!isTerminalReader(*In)) {
    return clierr::Fail(
        clierr::New("confirmation_required", action + " requires --yes in noninteractive use", 9));
  }
  // Enter alone gives the default "N" and so declines. A canceled prompt returns its own error
  // below, not confirmation_declined.
  auto answer = readPromptLine(*In, *Err, "Confirm " + action + "? (y/N)", "N", true);
  if (!answer) return Fail(answer.error());
  if (isYes(*answer)) return {};
  return clierr::Fail(clierr::New("confirmation_declined", "confirmation declined", 9));
}

Status App::setupResult(const std::string& command, json::Value data, const std::string& sentence,
                        const model::Context& context, const std::vector<std::string>& warnings) {
  // In text mode a warning that cannot be written is ignored, while a failure to write the
  // sentence is returned. In the other modes the sentence is dropped and the warnings travel
  // inside the result.
  if (writer_.EffectiveMode(false) == "text") {
    for (const std::string& w : warnings) {
      (void)writeAll(*Err, "Warning: " + security::SanitizeTerminal(w) + "\n");
    }
    return writeAll(*Out, security::SanitizeTerminal(sentence) + "\n");
  }
  return writer_.Result(command, context, std::move(data), std::nullopt, warnings);
}

}  // namespace quinda::app
