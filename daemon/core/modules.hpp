#pragma once
// Hooks the start-up calls once the context is built and before the listener opens.

namespace cvd {

struct EngineContext;

// Machines under QEMU: registry, api/vms..., console stream. Defined in daemon/vm/.
void register_vm_module(EngineContext& ctx);

}  // namespace cvd
