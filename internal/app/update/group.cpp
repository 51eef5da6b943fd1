// The `update` group and its production wiring.
#include "internal/app/update/group.hpp"

namespace quinda::app {

updateDependencies productionUpdateDependencies(App& app) {
  return {[&app] { return updateService(app); }, [&app] { return updateMaintenance(app); }};
}

std::unique_ptr<cli::Command> App::updateCommand() {
  return app::updateCommand(*this, productionUpdateDependencies(*this));
}

}  // namespace quinda::app
