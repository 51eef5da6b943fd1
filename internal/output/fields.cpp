/*
 * Condenses loosely structured records into short texts. The summaries read their facts through
 * pathText, where a missing key, a wrong type and an empty text all give the same empty result, so
 * one test is enough to fall through to the next source. status, runLabel and commentContext pass
 * record text through singleLine; author, branchNames and targetName do not, so a caller that
 * needs one line must flatten their results.
 */
#include "internal/output/fields.hpp"

#include <vector>

#include "internal/output/encode.hpp"
#include "internal/output/layout.hpp"
#include "internal/output/text.hpp"

namespace quinda::output {
namespace {

// A step into a value that is not an object finds nothing, so a path may run into a text or
// number.
const json::Value* lookup(const json::Value& record, std::string_view key) {
  return record.IsObject() ? record.Find(key) : nullptr;
}

bool isTrue(const json::Value* v) {
  return v != nullptr && v->IsBool() && v->AsBool();
}
bool presentNotNull(const json::Value* v) {
  return v != nullptr && !v->IsNull();
}

std::string trimmed(std::string_view s) {
  return std::string(trimWhiteSpace(s));
}

}  // namespace

std::string pathText(const json::Value& record, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &record;
  for (std::string_view key : path) {
    cur = lookup(*cur, key);
    if (cur == nullptr) return "";
  }
  if (cur->IsString()) return std::string(cur->Str());
  if (cur->IsNumber()) return std::string(cur->NumberText());
  return "";
}

std::string status(const json::Value& record) {
  std::vector<std::string> parts;
  // The state may be a plain text or an object with a name; for an object this read gives nothing
  // and the next one takes over.
  std::string first = pathText(record, {"state"});
  if (first.empty()) first = pathText(record, {"state", "name"});
  if (!first.empty()) parts.push_back(first);

  // The result outranks the stage. A COMPLETED state without a result says so and ignores any
  // stage.
  if (std::string result = pathText(record, {"state", "result", "name"}); !result.empty()) {
    parts.push_back(result);
  } else if (pathText(record, {"state", "name"}) == "COMPLETED") {
    parts.push_back("result unavailable");
  } else if (std::string stage = pathText(record, {"state", "stage", "name"}); !stage.empty()) {
    parts.push_back(stage);
  }
  // The text "true" does not count here, while any resolution but null does below, even an empty
  // object or 0.
  if (isTrue(lookup(record, "deleted"))) parts.push_back("Deleted");
  if (presentNotNull(lookup(record, "resolution"))) parts.push_back("Resolution recorded");
  if (isTrue(lookup(record, "pending"))) parts.push_back("Pending");

  if (parts.empty()) return "State unavailable";
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += " / ";
    joined += parts[i];
  }
  return singleLine(joined);
}

std::string runLabel(std::string_view kind, const json::Value& record) {
  if (kind == "step") return "Step";
  if (std::string n = pathText(record, {"build_number"}); !n.empty()) {
    return "Build #" + singleLine(n);
  }
  return "Pipeline";
}

std::string author(std::string_view kind, const json::Value& record) {
  const std::string_view owner = kind == "task" ? "creator" : "user";
  // An empty name counts as missing, so the next key is tried.
  for (std::string_view key : {"display_name", "nickname", "username", "uuid"}) {
    if (std::string v = pathText(record, {owner, key}); !v.empty()) return v;
  }
  return "";
}

std::string branchNames(const json::Value& record) {
  std::string s = pathText(record, {"source", "branch", "name"});
  std::string d = pathText(record, {"destination", "branch", "name"});
  if (s.empty() || d.empty()) return "";
  return s + " -> " + d;
}

// Builds the name in steps: branch and main give "branch main", a pull request id 7 replaces that
// with "PR #7", and a commit hash abc is then appended to give "PR #7 abc".
std::string targetName(const json::Value& record) {
  std::string name = pathText(record, {"target", "ref_name"});
  if (std::string type = pathText(record, {"target", "ref_type"}); !type.empty() && !name.empty()) {
    name = type + " " + name;
  }
  if (std::string pr = pathText(record, {"target", "pullrequest", "id"}); !pr.empty()) {
    name = "PR #" + pr;
  }
  if (std::string hash = pathText(record, {"target", "commit", "hash"}); !hash.empty()) {
    name = trimmed(name + " " + hash);
  }
  if (std::string pattern = pathText(record, {"target", "selector", "pattern"}); !pattern.empty()) {
    name = trimmed(name + " (custom: " + pattern + ")");
  }
  // The last resort is the whole target as JSON. Trimming removes the line feed that encodedJSON
  // adds, and a failed encoding leaves the name empty.
  if (name.empty()) {
    const json::Value* target = lookup(record, "target");
    if (presentNotNull(target)) {
      if (Result<std::string> text = encodedJSON(*target); text) name = trimmed(*text);
    }
  }
  return name;
}

void commentContext(std::string& out, const json::Value& record) {
  if (std::string parent = pathText(record, {"parent", "id"}); !parent.empty()) {
    out += "Reply to comment #" + singleLine(parent) + "\n";
  }
  const json::Value* inl = lookup(record, "inline");
  if (presentNotNull(inl)) {
    if (Result<std::string> text = encodedJSON(*inl); text) {
      out += "Inline location: " + singleLine(*text) + "\n";
    }
  }
}

}  // namespace quinda::output
