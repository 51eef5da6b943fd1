// The input schemas of the tools whose arguments their records alone do
// not say: pr_diff_read asks for the limit its record leaves optional, and
// pr_review_submit's submission is the review submission record.
#pragma once

#include "internal/json/value.hpp"

namespace quinda::app {

const json::Value& prDiffReadInputSchema();
const json::Value& reviewSubmitInputSchema();

}  // namespace quinda::app
