#pragma once
// The machine endpoints: api/vms, api/vms/{id}, power actions, logs, serial,
// monitor, keys, problems and the console stream.

namespace cvd {

struct EngineContext;
class VmRegistry;

void register_vm_routes(EngineContext& ctx, VmRegistry& registry);

}  // namespace cvd
