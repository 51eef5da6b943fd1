// The human renderer: result envelopes as pages for people ("text" and
// "table" modes).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "internal/base/error.hpp"
#include "internal/model/records.hpp"
#include "internal/output/writer.hpp"

namespace quinda::output {

// Writes one human page for the envelope to the writer's Out, then its
// warnings to Err. table is true for the "table" mode.
Status humanResult(const Writer& w, const model::Envelope& env, bool table);

// The page humanResult writes for an envelope whose data is a list of count
// items, each made by item (masked, not yet normalised), one at a time and
// never all together: the generic table of its records. Nothing is written
// and no status given when the page is not that table (a command with a
// presentation, no items, an item that is no record, no scalar member); an
// item that could not be made is that failure, with nothing written. Both
// human modes show that table alike. The page goes out in writes of about
// chunk bytes, cut after a line, so that its aligned text is never held
// whole (SIZE_MAX: in one write).
std::optional<Status> humanResultOfItems(
    const Writer& w, const model::Envelope& env, std::size_t count,
    const std::function<Result<json::Value>(std::size_t)>& item, std::size_t chunk);

}  // namespace quinda::output
