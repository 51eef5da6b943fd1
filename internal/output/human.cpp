#include "internal/output/human.hpp"

#include <fmt/format.h>

#include <optional>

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

// The page around the body, then the warnings; listed: the count of the
// data's items when it is a list.
Status writePage(const Writer& w, const model::Envelope& env, const std::string& body,
                 bool presented, bool table, std::optional<std::size_t> listed) {
  std::string page;
  headerLine(page, "Repository", env.context.repository);
  headerLine(page, "Login", env.context.profile);
  headerLine(page, "Repository ID", env.context.repository_uuid);
  if (!page.empty()) page += "\n";

  // Room for the body and the lines after it at once: growing past a large
  // body would hold it twice more.
  page.reserve(page.size() + body.size() + 512);
  page += body;
  if (body.empty() || body.back() != '\n') page += "\n";

  if (env.page) {
    page += "\n";
    if (listed) {
      page += fmt::format("Returned: {}. ", *listed);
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
  const std::optional<std::size_t> listed =
      data->IsArray() ? std::optional<std::size_t>(data->Items().size()) : std::nullopt;
  return writePage(w, env, body, presented, table, listed);
}

std::optional<Status> humanResultOfItems(
    const Writer& w, const model::Envelope& env, std::size_t count,
    const std::function<Result<json::Value>(std::size_t)>& item, bool table) {
  if (count == 0 || hasPresentation(env.command)) return std::nullopt;
  Error failed;
  auto walk = [&](const std::function<bool(const json::Value&)>& visit) {
    for (std::size_t i = 0; i < count; ++i) {
      Result<json::Value> made = item(i);
      Result<json::Value> normal = made ? normalizeJSON(*made) : Result<json::Value>(made);
      if (!normal) {
        failed = normal.error();
        return false;
      }
      if (!visit(*normal)) return false;
    }
    return true;
  };
  auto [view, ok] = renderTableOf(walk);
  if (failed) return Fail(failed);
  if (!ok) return std::nullopt;
  return writePage(w, env, security::SanitizeTerminal(view), false, table, count);
}

}  // namespace quinda::output
