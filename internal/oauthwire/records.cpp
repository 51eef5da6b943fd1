/*
 * Turns a broker error record into an error value holding a copy.
 */
#include "internal/oauthwire/records.hpp"

#include <memory>

namespace quinda::oauthwire {

quinda::Error WireError::ToError() const {
  return quinda::Error(std::make_shared<WireErrorNode>(*this));
}

}  // namespace quinda::oauthwire
