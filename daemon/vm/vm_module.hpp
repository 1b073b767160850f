#pragma once
// Start-up hook of the machines module.

#include <memory>

namespace cvd {

struct EngineContext;
class VmRegistry;

// Machines under QEMU: registry, api/vms..., console stream. Later modules that look
// machines up are handed the registry it returns.
// The engine's main owns what this returns; the routes and hooks registered here
// point at it, and it outlives them.
std::shared_ptr<VmRegistry> register_vm_module(EngineContext& ctx);

}  // namespace cvd
