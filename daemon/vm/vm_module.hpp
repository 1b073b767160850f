#pragma once
// Start-up hook of the machines module.

namespace cvd {

struct EngineContext;
class VmRegistry;

// Machines under QEMU: registry, api/vms..., console stream. Later modules that look
// machines up are handed the registry it returns.
VmRegistry& register_vm_module(EngineContext& ctx);

}  // namespace cvd
