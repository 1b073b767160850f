#pragma once
// Hooks the start-up calls once the context is built and before the listener opens.

namespace cvd {

struct EngineContext;
class VmRegistry;

// Machines under QEMU: registry, api/vms..., console stream. Defined in daemon/vm/.
// Later modules that look machines up are handed the registry it returns.
VmRegistry& register_vm_module(EngineContext& ctx);

// The image library and its downloads: api/images..., api/catalog. Defined in daemon/images/.
void register_images_module(EngineContext& ctx, VmRegistry& machines);

}  // namespace cvd
