#include "internal/app/auth/login_wiring.hpp"

#include "internal/auth/transaction.hpp"
#include "internal/config/runtime.hpp"

namespace quinda::app {

loginCleanupStore makeLoginCleanupStore(const sessionAuthDependencies& deps, const Context& ctx,
                                        const std::string& name) {
  sessionCleanupStore store = makeSessionCleanupStore(ctx, deps, name);
  loginCleanupStore s;
  s.name = name;
  s.ctx = ctx;
  s.load = std::move(store.load);
  s.save = [swap = std::move(store.swap)](const config::ProfileV2& expected,
                                          const config::ProfileV2& next) -> Status {
    return swap(expected, next);
  };
  return s;
}

freshLoginStep freshLoginPreparationStep(std::function<sessionAuthDependencies()> make) {
  return [make](const Context& ctx, const std::string& name,
                const std::optional<config::ProfileV2>& stored) -> auth::FreshLoginPreparation {
    sessionAuthDependencies deps = make();
    if (!deps.vault) {
      auth::FreshLoginPreparation none;
      none.profile = stored;
      none.error = Error::Msg("the credential vault is not available");
      return none;
    }
    // Besides replacing the login, the preparation removes the pending record
    // of a brand-new login it rolled back (nothing of it is left in the
    // keychain), so the sign-in that follows starts clean.
    sessionCleanupStore store = makeSessionCleanupStore(ctx, deps, name);
    return auth::PrepareFreshLoginWithVault(ctx, *deps.vault, name, store.load, store.swap, stored);
  };
}

}  // namespace quinda::app
