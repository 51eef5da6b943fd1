/*
 * Checks the text a user supplies for pull requests, comments and tasks, builds the JSON request
 * bodies from it and renders the preview shown before a pull-request change. payload runs
 * prFields::validate first and then trusts its result, so it needs no checks of its own while it
 * fills the body. authoringPreview works from a finished JSON body instead of the fields, which
 * lets it describe advanced JSON as well, naming whatever it cannot show in full. Nothing here
 * keeps state or sends a request.
 */
#include "internal/app/pr/authoring.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::app {
namespace {

bool authoringValidUTF8(std::string_view text) {
  return json::utf8::Valid(text.data(), text.size());
}

// Builds the same shape that simpleBranchName accepts as exact, so a body made by payload previews
// without an advanced-fields line for its branches. Change the two together.
json::Value branchOf(const std::string& name) {
  return json::Value::MakeObject(
      {{"branch", json::Value::MakeObject({{"name", json::Value::String(name)}})}});
}

// The branch name of a simple "source" or "destination" value, when it is
// one: {"branch": {"name": text}} and nothing more.
const json::Value* simpleBranchName(const json::Value& v, bool* exact) {
  *exact = false;
  if (!v.IsObject()) return nullptr;
  const json::Value* branch = v.Find("branch");
  if (branch == nullptr || !branch->IsObject()) return nullptr;
  const json::Value* name = branch->Find("name");
  if (name == nullptr || !name->IsString()) return nullptr;
  *exact = v.Members().size() == 1 && branch->Members().size() == 1;
  return name;
}

}  // namespace

// Walks the four fields in table order, then applies the rules that span fields, and joins all
// problems with "; ". With final false, missing fields are let through and only supplied ones are
// checked. An edit that supplies just a source yields two problems: source is not available, and
// no change was selected.
Status prFields::validate(bool create, bool final) const {
  std::vector<std::string> problems;
  std::size_t total = 0;
  struct field {
    const char* name;
    const std::optional<std::string>* value;
    bool required;
    bool mayBeEmpty;
  };
  const field fields[] = {{"title", &Title, create, false},
                          {"source", &Source, create, false},
                          {"destination", &Destination, create, false},
                          {"description", &Description, false, true}};
  for (const field& f : fields) {
    if (!f.value->has_value()) {
      if (final && f.required) problems.push_back(std::string("provide ") + f.name);
      continue;
    }
    const std::string& text = **f.value;
    total += text.size();
    if (!authoringValidUTF8(text)) problems.push_back(std::string(f.name) + " must be UTF-8 text");
    // Trimming is for the check only: a title of three spaces is refused, while " Fix " passes and
    // keeps its spaces.
    if (!f.mayBeEmpty && ascii::TrimSpace(text).empty()) {
      problems.push_back(std::string(f.name) + " cannot be empty");
    }
  }
  // The limit counts bytes over all supplied fields; exactly 262144 passes and 262145 does not.
  if (total > kMaxAuthoringText) problems.push_back("text must not exceed 256 KiB in total");
  if (!create && Source) problems.push_back("source is only available when creating a PR");
  if (final && !create && !Title && !Description && !Destination) {
    problems.push_back("provide title, description or destination; no changes were selected");
  }
  if (problems.empty()) return {};
  std::string detail;
  for (const std::string& p : problems) detail += (detail.empty() ? "" : "; ") + p;
  return clierr::Fail(clierr::Field("authoring", detail));
}

// Sets the keys in alphabetical order, which the tests compare byte for byte. A source can get
// here only on create, since validate refuses it on an edit.
Result<json::Value> payload(const prFields& fields, bool create) {
  if (Status s = fields.validate(create, true); !s) return Fail(s.error());
  json::Value body = json::Value::MakeObject();
  if (fields.Description) body.Set("description", json::Value::String(*fields.Description));
  if (fields.Destination) body.Set("destination", branchOf(*fields.Destination));
  if (fields.Source) body.Set("source", branchOf(*fields.Source));
  if (fields.Title) body.Set("title", json::Value::String(*fields.Title));
  return body;
}

// Blank text is refused, but accepted text goes out untrimmed, with its leading spaces and final
// newline.
Result<json::Value> textPayload(const std::string& text) {
  if (ascii::TrimSpace(text).empty()) {
    return clierr::Fail(clierr::Field("body", "provide nonempty text with --body or --body-file"));
  }
  if (!authoringValidUTF8(text)) return clierr::Fail(clierr::Field("body", "must be UTF-8 text"));
  if (text.size() > kMaxAuthoringText) {
    return clierr::Fail(clierr::Field("body", "must not exceed 256 KiB"));
  }
  return json::Value::MakeObject(
      {{"content", json::Value::MakeObject({{"raw", json::Value::String(text)}})}});
}

// Stops at the first bad argument. Zero is refused as well as text that is not a number; callers
// rely on this when they dereference parseDecimal without a check.
Status authoringIDs(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    auto n = parseDecimal(arg);
    if (!n || *n <= 0) {
      return clierr::Fail(
          clierr::Field("id", "PR, comment and task IDs must be positive integers"));
    }
  }
  return {};
}

// A body that is not an object yields the action line alone. Labels from the body pass through
// authoringLabel before they are shown.
std::string authoringPreview(const std::string& action, const std::string& repository,
                             const json::Value& body) {
  std::vector<std::string> lines{action + " in " + authoringLabel(repository)};
  std::vector<std::string> advanced;
  if (body.IsObject()) {
    for (const auto& [key, value] : body.Members()) {
      if (key != "title" && key != "description" && key != "source" && key != "destination") {
        advanced.push_back(key);
      }
    }
    if (const json::Value* title = body.Find("title"); title != nullptr) {
      if (title->IsString()) {
        lines.push_back("Title: " + authoringLabel(title->Str()));
      } else {
        advanced.push_back("title");
      }
    }
    for (const char* key : {"source", "destination"}) {
      const json::Value* v = body.Find(key);
      if (v == nullptr) continue;
      bool exact = false;
      const json::Value* name = simpleBranchName(*v, &exact);
      if (name != nullptr) lines.push_back(std::string(key) + ": " + authoringLabel(name->Str()));
      // A branch can be shown and still be listed as advanced: {"branch": {"name": "main"},
      // "commit": {}} prints main and also names the field, because the commit part is not
      // previewed.
      if (!exact) advanced.push_back(key);
    }
    if (const json::Value* description = body.Find("description"); description != nullptr) {
      if (!description->IsString()) {
        advanced.push_back("description");
      } else if (description->Str().empty()) {
        lines.push_back("Description: clear");
      } else {
        lines.push_back(fmt::format("Description: set ({} bytes)", description->Str().size()));
      }
    }
  }
  if (!advanced.empty()) {
    std::sort(advanced.begin(), advanced.end());
    advanced.erase(std::unique(advanced.begin(), advanced.end()), advanced.end());
    std::string line = "Advanced JSON fields (not fully previewed): ";
    // Names at most four fields in sorted order and counts the rest, so six fields end in "; 2
    // more".
    for (std::size_t i = 0; i < advanced.size() && i < 4; ++i) {
      line += (i == 0 ? "" : ", ") + authoringLabel(advanced[i]);
    }
    if (advanced.size() > 4) line += fmt::format("; {} more", advanced.size() - 4);
    // The action line is there from the start, so begin() + 1 is a valid position. This puts the
    // notice ahead of the title and branches.
    lines.insert(lines.begin() + 1, line);
  }
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return truncateUTF8(std::move(out), kMaxAuthoringPreview);
}

}  // namespace quinda::app
