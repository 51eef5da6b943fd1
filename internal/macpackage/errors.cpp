/*
 * Builds the shared refusal once, on the first call, and returns it by reference.
 */
#include "internal/macpackage/errors.hpp"

namespace quinda::macpackage {

const Error& ErrPackage() {
  static const Error e = Error::Msg("the Mac package or installed payload could not be verified");
  return e;
}

}  // namespace quinda::macpackage
