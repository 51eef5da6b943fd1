// A replacement whose new file was renamed into place but whose folder sync
// failed: the new file is what every reader sees, but whether it survives a
// crash cannot be told. Every writer that replaces by rename marks that
// failure, so that what reports it can tell it from one before the rename.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace quinda::sys {

// The mark. Its text is the sync failure's own; the sync failure is its cause.
class DurabilityUnknownNode final : public WrappedNode {
 public:
  explicit DurabilityUnknownNode(Error cause) : WrappedNode(std::move(cause)) {}
  std::string Text() const override { return cause_.Message(); }
};
// True when the chain holds the mark: the change happened, durability unknown.
bool IsDurabilityUnknown(const Error& e);
// Marks a folder-sync failure that came after a completed rename.
Error DurabilityUnknown(Error sync_failure);

}  // namespace quinda::sys
