/*
 * Turns a failed OAuth exchange into advice for the user and into a shared, immutable error value.
 */
#include "internal/oauthclient/request_error.hpp"

#include <memory>

namespace quinda::oauthclient {

std::string RequestError::Text() const {
  // Tested before Outcome, so a rejected client gets the operator message even when nothing was
  // sent.
  if (Code == "invalid_client") {
    return "OAuth application authentication was rejected; ask the OAuth service operator to "
           "repair its configuration";
  }
  if (Outcome == kOutcomeNotSent) {
    return "OAuth refresh was not sent; retry when the service is available";
  }
  return "OAuth refresh did not complete reliably; sign in again";
}

quinda::Error RequestError::ToError() const {
  return quinda::Error(std::make_shared<const RequestError>(*this));
}

}  // namespace quinda::oauthclient
