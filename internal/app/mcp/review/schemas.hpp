// The hand-built JSON Schemas of the two review tools: their inputs, the
// next-call record every continuation satisfies, the completeness records and
// the whole output envelope, with the conditional rules that tie status,
// reason, data and continuation together. The four output schemas (overview
// and component record, each for version 1 and version 2 connections) are
// built by the server that declares them and compiled at its first check.
#pragma once

#include <string_view>
#include <vector>

#include "internal/json/value.hpp"

namespace quinda::app {

// The documented components, in this order, and the paged ones among them.
inline constexpr std::string_view kReviewComponentNames[] = {
    "description", "participants", "files", "checks", "tasks", "comments", "diff"};
bool reviewCollection(std::string_view component);

// The 25 reason codes of completeness and coverage records, in this order.
const std::vector<std::string_view>& reviewReasonCodes();

// Input schema trees, new on every call. Neither combines alternatives at
// its root: which selections a component takes is the handler's check.
json::Value reviewContextSchema();
json::Value reviewComponentSchema(bool targeted);

// The next-call record of a pr_review_read continuation; its arguments are
// the pr_review_read input with one of the four selections, an explicit
// limit, a page size for every collection page and an offset for every diff
// range.
json::Value reviewCallSchema(bool targeted);
// The completeness record, with next_call (the overview's) or without.
json::Value reviewCompletionSchema(bool withNextCall, const json::Value& call,
                                   const json::Value& reason);
// Appends the focused-read relations to the component record's "allOf".
void addReviewFocusedRelations(json::Value& record);

// The output envelope schema: the overview record (read false) or the
// component record (read true); targeted continuations carry "repository".
// The component record writes out the records of every component; the
// overview, listed beside it, names them by type only.
json::Value reviewOutputSchema(bool read, bool targeted);
// The schema the review tools declare: reviewOutputSchema beside the agent
// error record. A server takes it over whole, so it is built for each.
json::Value reviewDeclaredOutputSchema(bool read, bool targeted);

}  // namespace quinda::app
