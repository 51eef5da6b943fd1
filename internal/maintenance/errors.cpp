/*
 * Each accessor builds its error on first use as a function-local static and returns a reference
 * to that same object on every later call, so initialisation is thread-safe and does not depend on
 * the order in which globals elsewhere are constructed. The texts are fixed and carry no cause.
 */
#include "internal/maintenance/errors.hpp"

namespace quinda::maintenance {

const Error& ErrInvalidRequest() {
  static const Error e = Error::Msg("invalid maintenance request");
  return e;
}

const Error& ErrState() {
  static const Error e = Error::Msg("maintenance state could not be verified or saved");
  return e;
}

const Error& ErrInProgress() {
  static const Error e = Error::Msg("maintenance is already in progress");
  return e;
}

const Error& ErrUnsupported() {
  static const Error e = Error::Msg("this installation cannot be updated automatically");
  return e;
}

const Error& ErrUnverified() {
  static const Error e =
      Error::Msg("the pinned package or installed payload could not be verified");
  return e;
}

const Error& ErrNeedsReconciliation() {
  static const Error e = Error::Msg("maintenance outcome needs reconciliation");
  return e;
}

const Error& ErrOperationChanged() {
  static const Error e = Error::Msg("the maintenance operation changed; inspect its status");
  return e;
}

}  // namespace quinda::maintenance
