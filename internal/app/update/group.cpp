// The `update` group and its production wiring.
#include "internal/app/update/group.hpp"

#include <mutex>

#include "internal/updatecheck/os_version.hpp"

namespace quinda::app {

updateDependencies productionUpdateDependencies(App& app) {
  struct Once {
    std::once_flag flag;
    std::shared_ptr<const updatecheck::Service> service;
  };
  auto once = std::make_shared<Once>();
  return {[&app, once] {
    std::call_once(once->flag, [&] {
      updatecheck::Options o;
      o.CurrentVersion = buildVersion;
      o.OSVersion = updatecheck::OSProductVersion();
      o.ConfigSchema = "quinda.config.v2";
      o.Env = [&app](std::string_view name) { return app.getenv(std::string(name)); };
      once->service = std::make_shared<const updatecheck::Service>(updatecheck::Service::New(o));
    });
    return once->service;
  }};
}

std::unique_ptr<cli::Command> App::updateCommand() {
  return updateCommandWith(*this, productionUpdateDependencies(*this));
}

}  // namespace quinda::app
