#include "internal/app/auth/login_wiring.hpp"

#include "internal/auth/transaction.hpp"
#include "internal/config/runtime.hpp"

namespace quinda::app {

loginCleanupStore makeLoginCleanupStore(const sessionAuthDependencies& deps, const Context& ctx,
                                        const std::string& name) {
  loginCleanupStore s;
  s.name = name;
  s.ctx = ctx;
  s.load = [load = deps.load, name]() -> Result<config::ProfileV2> {
    if (!load) return Fail("configuration loader is not available");
    auto rc = load();
    if (!rc) return Fail(rc.error());
    auto p = rc->V2Profile(name);
    if (!p) return Fail(auth::ProfileChangedError());
    return std::move(*p);
  };
  s.save = [swap = deps.swap, ctx, name](const config::ProfileV2& expected,
                                         const config::ProfileV2& next) -> Status {
    if (!swap) return Fail("configuration compare-and-swap is not available");
    std::optional<config::ProfileV2> e = config::cloneProfileV2(expected);
    std::optional<config::ProfileV2> n = config::cloneProfileV2(next);
    return swap(ctx, name, e, n);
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
    loginCleanupStore store = makeLoginCleanupStore(deps, ctx, name);
    // Besides replacing the login, the preparation removes the pending record
    // of a brand-new login it rolled back (nothing of it is left in the
    // keychain), so the sign-in that follows starts clean.
    auth::ProfileCompareAndSwap cas = [swap = deps.swap, ctx, name](
                                          const config::ProfileV2& expected,
                                          const std::optional<config::ProfileV2>& next) -> Status {
      if (!swap) return Fail("configuration compare-and-swap is not available");
      return swap(ctx, name, config::cloneProfileV2(expected),
                  next ? std::optional(config::cloneProfileV2(*next)) : std::nullopt);
    };
    return auth::PrepareFreshLoginWithVault(ctx, *deps.vault, name, store.load, cas, stored);
  };
}

}  // namespace quinda::app
