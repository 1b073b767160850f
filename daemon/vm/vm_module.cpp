#include "vm/vm_module.hpp"

#include "core/engine_context.hpp"
#include "events/event_hub.hpp"
#include "vm/vm_registry.hpp"
#include "vm/vm_routes.hpp"

#include <nlohmann/json.hpp>

namespace cvd {

VmRegistry& register_vm_module(EngineContext& ctx) {
  // Lives as long as the process, like the context itself.
  static VmRegistry* registry = new VmRegistry(ctx);
  registry->load();
  register_vm_routes(ctx, *registry);
  ctx.events.set_machines_provider([] { return registry->summaries(); });
  registry->start_up();
  registry->start_usage_timer();
  ctx.on_stop([] { registry->detach_all(); });
  return *registry;
}

}  // namespace cvd
