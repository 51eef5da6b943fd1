#include "internal/macnative/errors.hpp"

namespace quinda::macnative {

const Error& ErrProtection() {
  static const Error e = Error::Msg("this installation cannot be updated automatically");
  return e;
}

const Error& ErrPayload() {
  static const Error e =
      Error::Msg("the pinned package or installed payload could not be verified");
  return e;
}

const Error& ErrReconcile() {
  static const Error e = Error::Msg("maintenance outcome needs reconciliation");
  return e;
}

}  // namespace quinda::macnative
