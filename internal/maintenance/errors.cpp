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

}  // namespace quinda::maintenance
