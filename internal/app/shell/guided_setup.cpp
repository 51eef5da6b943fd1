/*
 * Decides whether setup may ask questions, reads the repository answer, and prepares text for
 * display in prompts. Prompts need human-style results and a terminal on input, output and error
 * alike. Labels are stripped of terminal control text before their spaces are collapsed and, for
 * authoring, their length is cut.
 */
#include "internal/app/shell/guided_setup.hpp"

#include "internal/app/shell/prompts.hpp"
#include "internal/clierr/error.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/json/utf8.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {

bool guidedSetup(const App& app) {
  if (!app.writer().HumanResults()) return false;
  if (!app.In || !isTerminalReader(*app.In)) return false;
  if (!app.Out || !isTerminalWriter(*app.Out)) return false;
  if (!app.Err || !isTerminalWriter(*app.Err)) return false;
  return true;
}

Status setupOutputCheck(const App& app) {
  const std::string mode = app.writer().EffectiveMode(false);
  if (mode == "json" || mode == "jsonl" || output::HumanMode(mode)) return {};
  return clierr::Fail(
      clierr::Field("output", "expected auto, text, table, json, or jsonl for setup"));
}

Result<std::string> promptRepository(App& app, const std::string& label) {
  auto suggested = contextx::RequestedRepository(contextx::Options{"", "", app.Remote});
  if (!suggested) return Fail(suggested.error());
  return readPromptLine(*app.In, *app.Err, label, suggested->Repository, true);
}

std::string setupLabel(std::string_view text) {
  return json::utf8::CollapseSpace(security::SanitizeTerminal(text));
}

std::string authoringLabel(std::string_view text) {
  return truncateUTF8(setupLabel(text), 200);
}

std::string truncateUTF8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // Leaves room for the three dots, then steps back to a whole character: with a limit of 200, at
  // most 197 bytes of text remain.
  std::size_t cut = max - 3;
  while (cut > 0 && !json::utf8::Valid(text.data(), cut)) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

}  // namespace quinda::app
