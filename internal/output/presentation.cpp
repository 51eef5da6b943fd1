/*
 * Turns the parsed data of a read command into text for people. readPresentation finds the command
 * in a constant table that gives its kind and form, checks each record with readShape, and only
 * then lets readDetail, listBlock or readTable build the text. Those builders do not check the
 * shape again, so the check has to come first. They choose their lines by kind, and the last
 * branch of each takes whatever kind is left. Nothing is kept between calls.
 */
#include "internal/output/presentation.hpp"

#include <array>

#include "internal/output/fields.hpp"
#include "internal/output/layout.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::output {
namespace {

// List expects an array of records and heeds the table flag; Detail expects one object and gives
// the same text with or without it.
enum class Form { List, Detail };

// The views point at string literals, so entries own nothing and the table can be a constant.
struct Presentation {
  std::string_view command;
  std::string_view kind;
  Form form;
};

// The size must match the number of entries: with fewer, the rest would be filled with empty ones,
// and an empty command name would then match.
constexpr std::array<Presentation, 11> kPresentations = {{
    {"pr.list", "pr", Form::List},
    {"pr.view", "pr", Form::Detail},
    {"pr.task.list", "task", Form::List},
    {"pr.task.get", "task", Form::Detail},
    {"pr.comment.list", "comment", Form::List},
    {"pr.comment.get", "comment", Form::Detail},
    {"pipeline.list", "pipeline", Form::List},
    {"pipeline.view", "pipeline", Form::Detail},
    {"pipeline.status", "pipeline", Form::Detail},
    {"pipeline.step.list", "step", Form::List},
    {"pipeline.step.get", "step", Form::Detail},
}};

// Starts with a line feed because blocks and rows already end in one, which puts an empty line
// before the note.
constexpr std::string_view kListFooter =
    "\nList text is a preview; details and JSON contain the full content.\n";

// Names the kind in the message for an empty list. A kind not tested here is called tasks, so a
// new one needs its own line.
std::string_view noun(std::string_view kind) {
  if (kind == "pr") return "pull requests";
  if (kind == "pipeline") return "Pipeline runs";
  if (kind == "step") return "Pipeline steps";
  if (kind == "comment") return "comments";
  return "tasks";
}

// The type test is passed as a member pointer and runs last, so v is not dereferenced when the
// field is absent. With IsString, a null description passes and the number 5 does not.
bool absentNullOr(const json::Value* v, bool (json::Value::*is)() const) {
  return v == nullptr || v->IsNull() || (v->*is)();
}

// The identifier of a pull request, task or comment: the shape rules make
// it a number, shown as its text.
std::string identifier(const json::Value& record) {
  return pathText(record, {"id"});
}

// singleLine folds line breaks in the value, so one field takes one line. A value that is empty or
// only white space adds nothing, which lets callers pass optional fields untested.
void labelled(std::string& out, std::string_view label, std::string_view value) {
  std::string line = singleLine(value);
  if (line.empty()) return;
  out.append(label);
  out += ": ";
  out += line;
  out += "\n";
}

// Asked only in the branches left after pr, pipeline and step, so what is not a task is a comment.
std::string_view recordLabel(std::string_view kind) {
  return kind == "task" ? "Task" : "Comment";
}

std::string runSubject(std::string_view kind, const json::Value& record) {
  return kind == "pipeline" ? targetName(record) : pathText(record, {"name"});
}

// One block of the text list, ending in a line feed; the caller puts the empty lines between
// blocks. Branches, subject, uuid and author are left out when empty, while the title and the
// content line are written without that test.
std::string listBlock(std::string_view kind, const json::Value& record) {
  std::string out;
  if (kind == "pr") {
    out += "PR #" + identifier(record) + "  " + status(record) + "\n";
    out += preview(pathText(record, {"title"}), 100) + "\n";
    if (std::string b = branchNames(record); !b.empty()) out += preview(b, 100) + "\n";
  } else if (kind == "pipeline" || kind == "step") {
    out += runLabel(kind, record) + "  " + status(record) + "\n";
    if (std::string x = runSubject(kind, record); !x.empty()) out += preview(x, 100) + "\n";
    if (std::string uuid = pathText(record, {"uuid"}); !uuid.empty()) {
      out += "ID: " + singleLine(uuid) + "\n";
    }
  } else {
    out +=
        std::string(recordLabel(kind)) + " #" + identifier(record) + "  " + status(record) + "\n";
    if (std::string a = author(kind, record); !a.empty()) out += "By: " + preview(a, 60) + "\n";
    out += preview(pathText(record, {"content", "raw"}), 120) + "\n";
    if (kind == "comment") commentContext(out, record);
  }
  return out;
}

}  // namespace

bool readShape(std::string_view kind, const json::Value& record) {
  if (!record.IsObject()) return false;
  // Tested before the kind is looked at, so a task whose title is a number is refused as well.
  for (std::string_view key : {"title", "description", "name"}) {
    if (!absentNullOr(record.Find(key), &json::Value::IsString)) return false;
  }
  if (kind == "pipeline" || kind == "step") {
    // Unlike the optional fields, the uuid has to be there and not empty, as it is what identifies
    // a run or step.
    if (pathText(record, {"uuid"}).empty()) return false;
    if (!absentNullOr(record.Find("state"), &json::Value::IsObject)) return false;
  }
  if (kind == "pr" || kind == "task" || kind == "comment") {
    const json::Value* id = record.Find("id");
    // The id may be neither absent nor null, because the heading line prints it after the # sign.
    if (id == nullptr || !id->IsNumber()) return false;
  }
  if (kind == "task" || kind == "comment") {
    const json::Value* content = record.Find("content");
    if (!absentNullOr(content, &json::Value::IsObject)) return false;
    // Content that is absent or null has passed the line above, so raw is looked up only in a real
    // object. A content of {"raw":5} is refused, one without raw is accepted.
    if (content != nullptr && content->IsObject() &&
        !absentNullOr(content->Find("raw"), &json::Value::IsString)) {
      return false;
    }
  }
  return true;
}

// The heading line is written for every kind, while labelled drops each empty field, so a sparse
// record gives a shorter text and not bare labels. Callers check the record with readShape first.
std::string readDetail(std::string_view kind, const json::Value& record) {
  std::string out;
  if (kind == "pr") {
    out += "PR #" + identifier(record) + "  " + status(record) + "\n";
    labelled(out, "Title", pathText(record, {"title"}));
    labelled(out, "Source branch", pathText(record, {"source", "branch", "name"}));
    labelled(out, "Destination branch", pathText(record, {"destination", "branch", "name"}));
    labelled(out, "Source commit", pathText(record, {"source", "commit", "hash"}));
    labelled(out, "Destination commit", pathText(record, {"destination", "commit", "hash"}));
    if (std::string d = pathText(record, {"description"}); !d.empty()) {
      // SanitizeTerminal is used here and not singleLine, because a description keeps its line
      // breaks.
      out += "\nDescription:\n" + security::SanitizeTerminal(d) + "\n";
    }
  } else if (kind == "pipeline" || kind == "step") {
    out += runLabel(kind, record) + "  " + status(record) + "\n";
    labelled(out, "ID", pathText(record, {"uuid"}));
    labelled(out, "Name", pathText(record, {"name"}));
    labelled(out, "Target", targetName(record));
    labelled(out, "Created", pathText(record, {"created_on"}));
    labelled(out, "Started", pathText(record, {"started_on"}));
    labelled(out, "Completed", pathText(record, {"completed_on"}));
  } else {
    out +=
        std::string(recordLabel(kind)) + " #" + identifier(record) + "  " + status(record) + "\n";
    labelled(out, "Author", author(kind, record));
    if (kind == "comment") commentContext(out, record);
    std::string text = pathText(record, {"content", "raw"});
    // readShape lets a record without content or raw through, so empty text is ordinary input
    // here.
    if (text.empty()) text = "No text supplied.";
    // Appended piece by piece: GCC 12 at -O3 flags "\n" + string with a false -Wrestrict.
    out.append("\n").append(security::SanitizeTerminal(text)).append("\n");
  }
  labelled(out, "URL", pathText(record, {"links", "html", "href"}));
  return out;
}

// Builds the rows as text with a tab between cells and a line feed after each row, which
// alignColumns then pads. Free text has to pass preview or singleLine first, since a tab or line
// feed inside it would be taken for a new cell or row.
std::string readTable(std::string_view kind, const std::vector<const json::Value*>& records) {
  std::string text;
  if (kind == "pr") {
    text = "ID\tSTATE\tTITLE\tBRANCHES\n";
    for (const json::Value* r : records) {
      text += identifier(*r) + "\t" + status(*r) + "\t" + preview(pathText(*r, {"title"}), 50) +
              "\t" + preview(branchNames(*r), 40) + "\n";
    }
  } else if (kind == "pipeline" || kind == "step") {
    text = "RUN / STEP\tSTATE / RESULT\tID\tTARGET / NAME\n";
    for (const json::Value* r : records) {
      text += runLabel(kind, *r) + "\t" + status(*r) + "\t" + singleLine(pathText(*r, {"uuid"})) +
              "\t" + preview(runSubject(kind, *r), 40) + "\n";
    }
  } else if (kind == "comment") {
    text = "ID\tSTATE\tAUTHOR\tTEXT\tCONTEXT\n";
    for (const json::Value* r : records) {
      // commentContext appends to a string, so each row needs a fresh one; preview then folds the
      // result into a single cell.
      std::string context;
      commentContext(context, *r);
      text += identifier(*r) + "\t" + status(*r) + "\t" + preview(author(kind, *r), 24) + "\t" +
              preview(pathText(*r, {"content", "raw"}), 60) + "\t" + preview(context, 80) + "\n";
    }
  } else {
    text = "ID\tSTATE\tAUTHOR\tTEXT\n";
    for (const json::Value* r : records) {
      text += identifier(*r) + "\t" + status(*r) + "\t" + preview(author(kind, *r), 24) + "\t" +
              preview(pathText(*r, {"content", "raw"}), 60) + "\n";
    }
  }
  return alignColumns(text) + std::string(kListFooter);
}

// True speaks for the command alone; readPresentation may still decline its data.
bool hasPresentation(std::string_view command) {
  for (const auto& p : kPresentations) {
    if (p.command == command) return true;
  }
  return false;
}

// An empty text with false means declined, and no partial text is given with it. An empty list is
// no refusal: it gives a message and true.
std::pair<std::string, bool> readPresentation(std::string_view command, const json::Value& data,
                                              bool table) {
  const Presentation* found = nullptr;
  for (const auto& p : kPresentations) {
    if (p.command == command) found = &p;
  }
  if (found == nullptr) return {"", false};
  const std::string_view kind = found->kind;

  if (found->form == Form::Detail) {
    if (!readShape(kind, data)) return {"", false};
    return {readDetail(kind, data), true};
  }

  if (!data.IsArray()) return {"", false};
  std::vector<const json::Value*> records;
  for (const json::Value& item : data.Items()) {
    // One record of the wrong shape declines the whole list, so a result never silently lacks an
    // entry: of three pull requests with one lacking its id, none is shown.
    if (!readShape(kind, item)) return {"", false};
    // Points into data, which outlives this call, so no record is copied.
    records.push_back(&item);
  }
  // Comes before the table branch, so that an empty list gives the message and not a header
  // without rows.
  if (records.empty()) return {"No " + std::string(noun(kind)) + " returned.\n", true};
  if (table) return {readTable(kind, records), true};

  std::string body;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Separates blocks only; the empty line after the last one comes from the footer.
    if (i > 0) body += "\n";
    body += listBlock(kind, *records[i]);
  }
  body += kListFooter;
  return {body, true};
}

}  // namespace quinda::output
