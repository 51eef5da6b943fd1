#include "internal/macnative/errors.hpp"

#include "internal/maintenance/errors.hpp"

namespace quinda::macnative {

// The same values the helper's engines compare against: both sides of the
// privilege boundary share one set of maintenance errors.
const Error& ErrProtection() {
  return maintenance::ErrUnsupported();
}

const Error& ErrPayload() {
  return maintenance::ErrUnverified();
}

const Error& ErrReconcile() {
  return maintenance::ErrNeedsReconciliation();
}

}  // namespace quinda::macnative
