#include "internal/output/human.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// The lines of the page before its body.
std::string pageHead(const model::Envelope& env) {
  std::string head;
  headerLine(head, "Repository", env.context.repository);
  headerLine(head, "Login", env.context.profile);
  headerLine(head, "Repository ID", env.context.repository_uuid);
  if (!head.empty()) head += "\n";
  return head;
}

// The lines of the page after a body that ends in a line feed; listed: the
// count of the data's items when it is a list.
std::string pageFoot(const model::Envelope& env, std::optional<std::size_t> listed) {
  std::string foot;
  if (env.page) {
    foot += "\n";
    if (listed) {
      foot += fmt::format("Returned: {}. ", *listed);
    } else if (env.page->items > 0) {
      foot += fmt::format("Returned: {}. ", env.page->items);
    }
    if (env.page->has_more) {
      foot += "More results are available.\n";
      foot += env.page->next_cursor.empty() ? "No next-page address was supplied.\n"
                                            : "JSON output includes the next-page address.\n";
    } else {
      foot += "No more pages reported.\n";
    }
  }
  foot += "\nUse --output json for all fields.\n";
  return foot;
}

Status writeWarnings(const Writer& w, const model::Envelope& env) {
  const int width = w.textWidth();
  for (const std::string& warning : env.warnings) {
    std::string line = wrapText("Warning: " + singleLine(warning) + "\n", width);
    if (Status s = writeBytes(w.Err.get(), line); !s) return s;
  }
  return {};
}

// The page around the body, then the warnings.
Status writePage(const Writer& w, const model::Envelope& env, const std::string& body,
                 bool presented, bool table, std::optional<std::size_t> listed) {
  std::string page = pageHead(env);
  const std::string foot = pageFoot(env, listed);
  // Room for the body and the lines after it at once: growing past a large
  // body would hold it twice more.
  page.reserve(page.size() + body.size() + 1 + foot.size());
  page += body;
  if (body.empty() || body.back() != '\n') page += "\n";
  page += foot;

  if (presented && !table) page = wrapText(page, w.textWidth());
  if (Status s = writeBytes(w.Out.get(), page); !s) return s;
  return writeWarnings(w, env);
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
    const std::function<Result<json::Value>(std::size_t)>& item, std::size_t chunk) {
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
  std::optional<Table> view = tableOf(walk);
  if (failed) return Fail(failed);
  if (!view) return std::nullopt;
  // The page goes out from the table's cells in writes of chunk bytes,
  // never whole. Each cell was sanitised as it was made, and the padding and
  // line feeds between cells leave that so: sanitising the aligned lines, as
  // humanResult does its body, would change none of their bytes.
  std::string out = pageHead(env);
  const std::string foot = pageFoot(env, count);
  out.reserve(out.size() + std::min(view->aligned, chunk) + foot.size());
  Status status;
  auto put = [&](std::string_view lines) {
    status = writeBytes(w.Out.get(), lines);
    return status.has_value();
  };
  if (!layTable(*view, out, chunk, put)) return status;
  view.reset();
  out += foot;
  if (!put(out)) return status;
  return writeWarnings(w, env);
}

}  // namespace quinda::output
