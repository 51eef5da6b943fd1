// The input schemas of pr_diff_read and pr_review_submit.
#include "internal/app/mcp/assembly/input_schemas.hpp"

#include <utility>

#include "internal/app/mcp/records/review_input.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"
#include "internal/mcp/schema.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

// pr_diff_read's arguments, written out: its record leaves the limit
// optional, the tool asks for it.
const json::Value& prDiffReadInputSchema() {
  static const json::Value schema = [] {
    using V = json::Value;
    auto integer = [](int64_t minimum) {
      return V::MakeObject({{"type", V::String("integer")}, {"minimum", V::Int(minimum)}});
    };
    V limit = integer(1);
    limit.Set("maximum", V::Int(1048576));
    return V::MakeObject(
        {{"type", V::String("object")},
         {"additionalProperties", V::Bool(false)},
         {"required", V::MakeArray({V::String("pull_request_id"), V::String("limit")})},
         {"properties",
          V::MakeObject(
              {{"pull_request_id", describedSchema(integer(1), kPullRequestIdText)},
               {"offset", describedSchema(integer(0),
                                          "Byte offset in the diff: 0 at first, "
                                          "then next_call's offset.")},
               {"limit", describedSchema(std::move(limit), "Bytes to read, 1..1048576.")},
               {"snapshot", describedSchema(snapshotSchema(),
                                            "The snapshot of the preceding read; required for a "
                                            "nonzero offset.")}})}});
  }();
  return schema;
}

// pr_review_submit's arguments, with the review submission record's schema
// as the submission: every member is asked for but a finding's end line
// (the record itself leaves an empty summary or finding list out when it is
// written).
const json::Value& reviewSubmitInputSchema() {
  static const json::Value schema = [] {
    using V = json::Value;
    V submission = mcp::SchemaFor<prx::ReviewSubmission>();
    V::Array required;
    for (const char* name : {"schema_version", "decision", "summary", "findings"}) {
      required.push_back(V::String(name));
    }
    submission.Set("required", V::MakeArray(std::move(required)));
    V input = mcp::SchemaFor<reviewSubmitInput>();
    V& listed = *input.Find("properties")->Find("submission");
    submission.Set("description", *listed.Find("description"));
    listed = std::move(submission);
    return input;
  }();
  return schema;
}

}  // namespace quinda::app
