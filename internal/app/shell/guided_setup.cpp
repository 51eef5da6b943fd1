#include "internal/app/shell/guided_setup.hpp"

#include "internal/clierr/error.hpp"
#include "internal/json/utf8.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {

bool guidedSetup(const App& app) {
  std::string mode = app.writer().EffectiveMode(false);
  if (mode != "text" && mode != "table") return false;
  if (!app.In || !isTerminalReader(*app.In)) return false;
  if (!app.Out || !isTerminalWriter(*app.Out)) return false;
  if (!app.Err || !isTerminalWriter(*app.Err)) return false;
  return true;
}

Status setupOutputCheck(const App& app) {
  std::string mode = app.writer().EffectiveMode(false);
  if (mode == "json" || mode == "jsonl" || mode == "text" || mode == "table") return {};
  return clierr::Fail(
      clierr::Field("output", "expected auto, text, table, json, or jsonl for setup"));
}

std::string setupLabel(std::string_view text) {
  return json::utf8::CollapseSpace(security::SanitizeTerminal(text));
}

std::string authoringLabel(std::string_view text) {
  constexpr std::size_t kMax = 200;
  constexpr std::size_t kKept = kMax - 3;
  std::string label = setupLabel(text);
  if (label.size() <= kMax) return label;
  std::size_t cut = kKept;
  while (cut > 0 && !json::utf8::Valid(label.data(), cut)) --cut;
  label.resize(cut);
  label += "...";
  return label;
}

}  // namespace quinda::app
