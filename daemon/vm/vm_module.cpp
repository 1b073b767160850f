/*
 * Builds the machine registry and ties it to the routes, the event hub and the engine's stop;
 * load() runs first, so the later steps find the machines already read.
 */
#include "vm/vm_module.hpp"

#include "core/engine_context.hpp"
#include "events/event_hub.hpp"
#include "vm/vm_registry.hpp"
#include "vm/vm_routes.hpp"

#include <nlohmann/json.hpp>

namespace cvd {

std::shared_ptr<VmRegistry> register_vm_module(EngineContext& ctx) {
  auto owned = std::make_shared<VmRegistry>(ctx);
  VmRegistry* registry = owned.get();
  registry->load();
  register_vm_routes(ctx, *registry);
  ctx.events.set_machines_provider([registry] { return registry->summaries(); });
  registry->start_up();
  registry->start_usage_timer();
  ctx.on_stop([registry] { registry->detach_all(); });
  return owned;
}

}  // namespace cvd
