// The input records of the agent tools, as the tool registration types them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"
#include "internal/mcp/schema.hpp"

namespace quinda::app {

using Described = std::pair<std::string_view, std::string_view>;

// The largest log range one call reads (256 KiB).
inline constexpr int64_t kMaxMCPLogRange = 262144;

// Marks an argument that may be left out. validateMCPIds reads the same bit, so an id field
// without it is required and refuses 0.
inline constexpr unsigned kOpt = json::kOmitEmpty;

// The arguments that name a pull request, a comment or a task.
inline bool isMCPIdArgument(std::string_view key) {
  // The match is on the exact JSON key, not on the member or its type. An id argument added under
  // a new key goes unchecked by validateMCPIds until its key is listed here.
  return key == "pull_request_id" || key == "comment_id" || key == "parent_comment_id" ||
         key == "task_id";
}
// Each id an input names is positive, as Bitbucket numbers them; an optional
// one left out reads as 0. Checked before a call sends anything.
template <class In>
Status validateMCPIds(const In& in) {
  // Starts as success and stays so unless a field below fails.
  Status out;
  // A type that is not a record has no fields to walk, so the block is compiled out and the result
  // is success.
  if constexpr (json::detail::IsRecord<In>) {
    // Runs once per field descriptor; f.member is a pointer to member, so in.*(f.member) reads
    // that field from the input.
    auto check = [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(in.*(f.member))>;
      // Decided at compile time: fields of other types are skipped without a look at their key. An
      // id declared as std::optional<int64_t> would therefore pass unchecked, and ids inside a
      // nested record or a json::Value are not reached.
      if constexpr (std::is_same_v<M, int64_t>) {
        const int64_t v = in.*(f.member);
        // The field's own flags decide this, so the same key can be required in one record and
        // optional in another.
        const bool omittable = (f.flags & json::kOmitEmpty) != 0;
        // A pull_request_id of 0 fails in prInput, where the field is required, but passes in
        // mcpListInput, where it has kOpt; -1 fails in both. Testing out first keeps the first
        // failure, so a later bad id does not replace it.
        if (out && isMCPIdArgument(f.key) && (v < 0 || (v == 0 && !omittable))) {
          out = clierr::FailField(f.key, "must be a positive integer");
        }
      }
    };
    // The comma fold checks the fields from left to right, so with two bad ids the one listed
    // earlier in json_fields is reported. An empty field tuple makes no check at all.
    std::apply([&](const auto&... f) { (check(f), ...); }, json::detail::FieldsOf<In>());
  }
  return out;
}

// For tools without arguments; its empty tuple still makes it a record that can be bound and
// validated like the others.
struct emptyInput {
  static constexpr auto json_fields() { return std::tuple<>(); }
};

// Each argument is optional, so a call may give none. A page_size or pull_request_id of 0 cannot
// be told from one left out.
struct mcpListInput {
  int64_t page_size = 0;
  std::string cursor, state, status;
  int64_t pull_request_id = 0;
  static constexpr auto json_fields() {
    using I = mcpListInput;
    return json::Fields(
        json::Field("page_size", &I::page_size, kOpt), json::Field("cursor", &I::cursor, kOpt),
        json::Field("state", &I::state, kOpt), json::Field("status", &I::status, kOpt),
        json::Field("pull_request_id", &I::pull_request_id, kOpt));
  }
};

// The id has no kOpt, so a call that leaves it at 0 is refused by validateMCPIds, in line with the
// schema's minimum below.
struct prInput {
  int64_t pull_request_id = 0;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("pull_request_id", &prInput::pull_request_id));
  }
  static constexpr auto json_descriptions() {
    return std::array{Described{"pull_request_id", "positive pull request ID"}};
  }
  // The minimum of 1 states in the schema what validateMCPIds enforces on the bound value; the two
  // must agree. The key has to be spelled as in json_fields to speak of the same argument.
  static constexpr auto json_ranges() {
    return std::array{mcp::IntegerRange{"pull_request_id", 1}};
  }
};

// The pipeline is text because it takes either a UUID or a build number with its #, so the
// positive id check does not apply to it.
struct pipelineInput {
  std::string pipeline;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("pipeline", &pipelineInput::pipeline));
  }
  static constexpr auto json_descriptions() {
    return std::array{Described{"pipeline", "Pipeline UUID or #build-number."}};
  }
};

// A byte window of one step's log. offset and limit are required, and since neither is an id key,
// validateMCPIds does not look at them; their bounds stand in json_ranges.
struct pipelineLogInput {
  std::string pipeline, step_uuid;
  int64_t offset = 0, limit = 0;
  static constexpr auto json_fields() {
    using I = pipelineLogInput;
    return json::Fields(json::Field("pipeline", &I::pipeline),
                        json::Field("step_uuid", &I::step_uuid), json::Field("offset", &I::offset),
                        json::Field("limit", &I::limit));
  }
  static constexpr auto json_descriptions() {
    // The upper limit is spelled out in the text for limit, so a change of kMaxMCPLogRange needs
    // the same change here.
    return std::array{
        Described{"pipeline", "Pipeline UUID or #build-number."},
        Described{"step_uuid", "Step UUID from pipeline_steps_list."},
        Described{"offset", "Byte offset in the step log: 0 at first, then next_offset."},
        Described{"limit", "Bytes to read, 1..262144."}};
  }
  static constexpr auto json_ranges() {
    // offset may be 0, the start of the log, and has no upper bound here; limit runs from 1 to
    // kMaxMCPLogRange, so a read of zero bytes is outside the range.
    return std::array{mcp::IntegerRange{"offset", 0},
                      mcp::IntegerRange{"limit", 1, kMaxMCPLogRange}};
  }
};

// Both names of the pipeline are optional, so the record itself accepts either, both or neither;
// code that uses it has to settle which one counts.
struct pipelineStepsInput {
  std::string pipeline, pipeline_uuid, cursor;
  int64_t page_size = 0;
  static constexpr auto json_fields() {
    using I = pipelineStepsInput;
    return json::Fields(json::Field("pipeline", &I::pipeline, kOpt),
                        json::Field("pipeline_uuid", &I::pipeline_uuid, kOpt),
                        json::Field("page_size", &I::page_size, kOpt),
                        json::Field("cursor", &I::cursor, kOpt));
  }
};

struct prCreateInput {
  std::string title, source, destination;
  // Optional rather than a plain string, so that a description left out can be told from an empty
  // one.
  std::optional<std::string> description;
  static constexpr auto json_fields() {
    using I = prCreateInput;
    return json::Fields(json::Field("title", &I::title), json::Field("source", &I::source),
                        json::Field("destination", &I::destination),
                        json::Field("description", &I::description, kOpt));
  }
};

// Just the id is required. The other fields are std::optional so that a field left out can be told
// from one set to empty text.
struct prEditInput {
  int64_t pull_request_id = 0;
  std::optional<std::string> title, destination, description;
  static constexpr auto json_fields() {
    using I = prEditInput;
    return json::Fields(json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("title", &I::title, kOpt),
                        json::Field("destination", &I::destination, kOpt),
                        json::Field("description", &I::description, kOpt));
  }
};

// One record shared by writes on comments and tasks. The three resource ids are optional to the
// binding because each tool needs a different one or none; validateMCPIds refuses a negative one
// but lets 0 pass, so the id a tool needs must be checked through resource().
struct resourceAuthoringInput {
  int64_t pull_request_id = 0;
  std::string body;
  int64_t parent_comment_id = 0, comment_id = 0, task_id = 0;
  // The comment or task id of the argument of that name (a tool row's
  // resourceId); 0 for any other name.
  int64_t resource(std::string_view key) const {
    // With task_id 7, resource("task_id") gives 7, while resource("pull_request_id") gives 0
    // although the record has that member. A result of 0 thus means either an id left out or a key
    // not in this chain, including the empty resourceId of a row that needs none.
    return key == "parent_comment_id" ? parent_comment_id
           : key == "comment_id"      ? comment_id
           : key == "task_id"         ? task_id
                                      : 0;
  }
  static constexpr auto json_fields() {
    using I = resourceAuthoringInput;
    return json::Fields(
        json::Field("pull_request_id", &I::pull_request_id), json::Field("body", &I::body),
        json::Field("parent_comment_id", &I::parent_comment_id, kOpt),
        json::Field("comment_id", &I::comment_id, kOpt), json::Field("task_id", &I::task_id, kOpt));
  }
};

// Both arguments are required, and no resource id is accepted as a field here, unlike in
// resourceAuthoringInput.
struct commentCreateInput {
  int64_t pull_request_id = 0;
  std::string body;
  static constexpr auto json_fields() {
    using I = commentCreateInput;
    return json::Fields(json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("body", &I::body));
  }
  static constexpr auto json_descriptions() {
    return std::array{Described{"pull_request_id", "positive pull request ID"},
                      Described{"body", "Plain text to publish; multiline text is preserved."}};
  }
  static constexpr auto json_ranges() {
    return std::array{mcp::IntegerRange{"pull_request_id", 1}};
  }
};

struct reviewSubmitInput {
  int64_t pull_request_id = 0;
  std::string expected_head;
  // Held as raw JSON, so binding this record does not check its shape, and validateMCPIds does not
  // look at ids inside it.
  json::Value submission;  // the review submission record of the review commands
  static constexpr auto json_fields() {
    using I = reviewSubmitInput;
    return json::Fields(json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("expected_head", &I::expected_head),
                        json::Field("submission", &I::submission));
  }
  static constexpr auto json_descriptions() {
    return std::array{
        Described{"pull_request_id", "positive pull request ID"},
        Described{"expected_head",
                  "Source commit hash the review was made against; another head publishes "
                  "nothing."},
        Described{"submission", "The review: its decision, summary and findings."}};
  }
  static constexpr auto json_ranges() {
    return std::array{mcp::IntegerRange{"pull_request_id", 1}};
  }
};

// Both heads are required because either branch can move between the read and the merge.
struct mergeInput {
  int64_t pull_request_id = 0;
  std::string expected_source_head, expected_destination_head;
  static constexpr auto json_fields() {
    using I = mergeInput;
    return json::Fields(json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("expected_source_head", &I::expected_source_head),
                        json::Field("expected_destination_head", &I::expected_destination_head));
  }
  static constexpr auto json_descriptions() {
    return std::array{
        Described{"pull_request_id", "positive pull request ID"},
        Described{"expected_source_head",
                  "Source commit hash from a read of the pull request; another head merges "
                  "nothing."},
        Described{"expected_destination_head",
                  "Destination commit hash from a read of the pull request; another head merges "
                  "nothing."}};
  }
  static constexpr auto json_ranges() {
    return std::array{mcp::IntegerRange{"pull_request_id", 1}};
  }
};

// Points to a secret without carrying its value, so the value need not appear in the call's
// arguments.
struct secretRefInput {
  std::string name, source, reference;
  static constexpr auto json_fields() {
    using I = secretRefInput;
    return json::Fields(json::Field("name", &I::name), json::Field("source", &I::source),
                        json::Field("reference", &I::reference));
  }
  static constexpr auto json_descriptions() {
    return std::array{
        Described{"name", "Pipeline variable name the secured value is passed as."},
        Described{"source", "Where the value is kept, as the connection's secret grant names it."},
        Described{"reference", "The value's name there, as the secret grant names it."}};
  }
};

// The selector is needed for a commit but not for each target type. A field flag cannot depend on
// another field, so it is optional here and the condition stands in its description.
struct pipelineRunInput {
  std::string target_type, ref, selector;
  // Each element is bound through secretRefInput's own fields, where all three are required;
  // leaving the list out gives an empty vector.
  std::vector<secretRefInput> secrets;
  static constexpr auto json_fields() {
    using I = pipelineRunInput;
    return json::Fields(json::Field("target_type", &I::target_type), json::Field("ref", &I::ref),
                        json::Field("selector", &I::selector, kOpt),
                        json::Field("secrets", &I::secrets, kOpt));
  }
  static constexpr auto json_descriptions() {
    return std::array{
        Described{"target_type", "branch, tag or commit."},
        Described{"ref", "Branch or tag name, or commit hash, to run."},
        Described{"selector", "Custom pipeline selector; required for a commit."},
        Described{"secrets",
                  "Secured variables, each covered by a secret grant of the connection."}};
  }
};

// Discovery inputs of version 2 connections.
struct workspaceListInput {
  // 0 stands for a size left out; no range is declared for it here.
  int64_t page_size = 0;
  std::string cursor;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("page_size", &workspaceListInput::page_size, kOpt),
                        json::Field("cursor", &workspaceListInput::cursor, kOpt));
  }
  static constexpr auto json_descriptions() {
    return std::array{Described{"page_size", "Items per page."},
                      Described{"cursor", "Copy next_cursor unchanged to read the next page."}};
  }
};
// Unlike the workspace list, this one needs its parent: workspace has no kOpt, while the paging
// arguments stay optional.
struct repositoryListInput {
  std::string workspace;
  int64_t page_size = 0;
  std::string cursor;
  static constexpr auto json_fields() {
    using I = repositoryListInput;
    return json::Fields(json::Field("workspace", &I::workspace),
                        json::Field("page_size", &I::page_size, kOpt),
                        json::Field("cursor", &I::cursor, kOpt));
  }
  static constexpr auto json_descriptions() {
    return std::array{Described{"workspace", "Workspace slug or UUID."},
                      Described{"page_size", "Items per page."},
                      Described{"cursor", "Copy next_cursor unchanged to read the next page."}};
  }
};
// The repository is optional to the binding, so an empty string reaches the code that uses it when
// the argument is left out.
struct repositoryGetInput {
  std::string repository;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("repository", &repositoryGetInput::repository, kOpt));
  }
  static constexpr auto json_descriptions() {
    return std::array{Described{"repository", "Explicit workspace/repository."}};
  }
};

}  // namespace quinda::app
