// The human renderer: result envelopes as pages for people ("text" and
// "table" modes).
#pragma once

#include "internal/base/error.hpp"
#include "internal/model/records.hpp"
#include "internal/output/writer.hpp"

namespace quinda::output {

// Writes one human page for the envelope to the writer's Out, then its
// warnings to Err. table is true for the "table" mode.
Status humanResult(const Writer& w, const model::Envelope& env, bool table);

}  // namespace quinda::output
