/*
 * Recognises a configuration write of unknown durability and builds the error that reports it.
 */
#include "internal/app/auth/saved_outcome.hpp"

#include "internal/bitbucket/recovery.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/store.hpp"

namespace quinda::app {

bool unconfirmedSave(const Error& err) {
  // An error with a record of its own is excluded, so its code and message are not wrapped in a
  // second record.
  return config::IsDurabilityUnknown(err) && clierr::Find(err) == nullptr;
}

Error savedLoginOutcomeUnknown(std::string message, std::string_view login, Error err) {
  clierr::Record r =
      clierr::Wrap("mutation_outcome_unknown", std::move(message), 10, std::move(err));
  r->Outcome = std::string(clierr::OutcomeUnknown);
  r->Reconciliation = {"quinda auth status --profile " + bitbucket::recoveryQuote(login)};
  return clierr::ToError(r);
}

}  // namespace quinda::app
