// The failure most of this package's steps report: a fresh error record with
// its code, message and exit code, wrapping the cause when there is one.
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/base/expected.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {

inline quinda::unexpected<Error> failRecord(std::string code, std::string message, int exit,
                                            Error cause = {}) {
  return clierr::Fail(clierr::Wrap(std::move(code), std::move(message), exit, std::move(cause)));
}

}  // namespace quinda::auth
