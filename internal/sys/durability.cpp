/*
 * Wraps a folder-sync failure in a marker node and finds that marker again in an error chain.
 */
#include "internal/sys/durability.hpp"

#include <memory>

namespace quinda::sys {

bool IsDurabilityUnknown(const Error& e) {
  return e.As<DurabilityUnknownNode>() != nullptr;
}

Error DurabilityUnknown(Error sync_failure) {
  return Error(std::make_shared<DurabilityUnknownNode>(std::move(sync_failure)));
}

}  // namespace quinda::sys
