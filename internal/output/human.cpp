#include "internal/output/human.hpp"

#include <fmt/format.h>

#include "internal/output/encode.hpp"
#include "internal/output/layout.hpp"
#include "internal/output/presentation.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::output {
namespace {

void headerLine(std::string& out, std::string_view label, std::string_view value) {
  std::string line = singleLine(value);
  if (line.empty()) return;
  out += fmt::format("{}: {}\n", label, line);
}

}  // namespace

Status humanResult(const Writer& w, const model::Envelope& env, bool table) {
  Result<json::Value> data = normalizeJSON(env.data);
  if (!data) return Fail(data.error());

  auto [body, presented] = readPresentation(env.command, *data, table);
  if (!presented) {
    Result<std::string> view = genericHuman(*data, table);
    if (!view) return Fail(view.error());
    body = security::SanitizeTerminal(*view);
  }

  std::string page;
  headerLine(page, "Repository", env.context.repository);
  headerLine(page, "Login", env.context.profile);
  headerLine(page, "Repository ID", env.context.repository_uuid);
  if (!page.empty()) page += "\n";

  page += body;
  if (body.empty() || body.back() != '\n') page += "\n";

  if (env.page) {
    page += "\n";
    if (data->IsArray()) {
      page += fmt::format("Returned: {}. ", data->Items().size());
    } else if (env.page->items > 0) {
      page += fmt::format("Returned: {}. ", env.page->items);
    }
    if (env.page->has_more) {
      page += "More results are available.\n";
      page += env.page->next_cursor.empty() ? "No next-page address was supplied.\n"
                                            : "JSON output includes the next-page address.\n";
    } else {
      page += "No more pages reported.\n";
    }
  }
  page += "\nUse --output json for all fields.\n";

  const int width = w.textWidth();
  if (presented && !table) page = wrapText(page, width);
  if (Status s = writeBytes(w.Out.get(), page); !s) return s;

  for (const std::string& warning : env.warnings) {
    std::string line = wrapText("Warning: " + singleLine(warning) + "\n", width);
    if (Status s = writeBytes(w.Err.get(), line); !s) return s;
  }
  return {};
}

}  // namespace quinda::output
