#include "internal/app/context/commands.hpp"

#include "internal/app/session/session.hpp"
#include "internal/app/shell/streams.hpp"

namespace quinda::app {

sessionOpener productionContextSessions(App& app) {
  return makeSessionOpener(app);
}

repositoryAccountDependencies productionRepositoryAccountDependencies(
    App& app, const contextCommandServices& services) {
  repositoryAccountDependencies d;
  d.load = [&app]() { return app.loadRuntime(); };
  d.accounts = []() { return loadRepositoryAccountsResult(); };
  d.save = [](const Context& ctx, const config::RepositoryAccounts& read,
              const std::string& repository, const config::RepositoryAccount& account) {
    return config::ChangeRepositoryAccount(ctx, read, repository, account);
  };
  d.verify = [session = services.session](const Context& ctx, const std::string& name,
                                          const std::string& repository,
                                          const std::string& expected) {
    return verifyRepositoryAccount(session, ctx, name, repository, expected);
  };
  d.login = [&app, build = services.loginCommand](const Context& ctx, const std::string& name) {
    return loginForRepository(app, build, ctx, name);
  };
  return d;
}

void addContextCommands(App& app, cli::Command& group, contextCommandServices services) {
  if (!services.session) services.session = productionContextSessions(app);
  bindingServices bind{services.session, services.commitV2};
  group.AddCommand(
      contextBindCommand(app, [&app, bind]() { return productionBindingDependencies(app, bind); }));
  group.AddCommand(contextUseWithDeps(app, productionRepositoryAccountDependencies(app, services)));
  group.AddCommand(contextListCommand(
      app, [&app]() { return app.loadRuntime(); },
      []() { return loadRepositoryAccountsResult(); }));
}

}  // namespace quinda::app
