// The failure most of this package's steps report: a fresh error record with
// its code, message and exit code, wrapping the cause when there is one.
// A keychain that could not be read because the keyring itself cannot be
// used says that, and what to do, instead of naming the item it was asked for;
// one that an interrupt ended is that interrupt.
#pragma once

#include <string>
#include <utility>

#include "internal/auth/keyring_layer.hpp"
#include "internal/base/error.hpp"
#include "internal/base/expected.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {

inline quinda::unexpected<Error> failRecord(std::string code, std::string message, int exit,
                                            Error cause = {}) {
  // A keyring call that an interrupt ended found neither the keyring
  // unusable nor the item missing: the interrupt is what happened.
  if ((code == "credential_vault_unavailable" || code == "secret_reference_missing") &&
      cause.Is(Canceled())) {
    return quinda::unexpected<Error>(std::move(cause));
  }
  if (code == "credential_vault_unavailable") {
    if (auto why = keyring::UnavailableExplanation(cause)) message = std::move(*why);
  }
  return clierr::Fail(clierr::Wrap(std::move(code), std::move(message), exit, std::move(cause)));
}

}  // namespace quinda::auth
