/*
 * Answers an agent's request for the uninstall preview: root gets a fixed, incomplete inventory
 * without any inspection, other users get the service's inspection made with Agent set, and
 * Inventory::Agent() reduces both.
 */
#include "internal/app/uninstall/agent_preview.hpp"

#include "internal/app/uninstall/group.hpp"
#include "internal/sys/proc.hpp"

namespace quinda::app {

uninstall::AgentPreview uninstallAgentPreview(App& app, const Context& ctx) {
  uid_t uid = app.uninstallUID ? app.uninstallUID() : sys::CurrentUid();
  if (uid == 0) {
    uninstall::Inventory root;
    root.blockers = {"run_as_normal_user", "config_incomplete", "cache_incomplete"};
    root.complete = false;
    return root.Agent();
  }
  auto service = uninstallService(app);
  uninstall::Request request;
  request.Agent = true;
  return service->Inspect(ctx, request).Agent();
}

}  // namespace quinda::app
