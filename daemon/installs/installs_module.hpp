#pragma once
// Start-up hook of the QEMU builds module.

#include <memory>

namespace cvd {

class QemuInstaller;

struct EngineContext;

// QEMU builds added and removed by the user, rescans, the QEMU install job.
// The engine's main owns what this returns; the routes and hooks registered here
// point at it, and it outlives them.
std::shared_ptr<QemuInstaller> register_installs_module(EngineContext& ctx);

}  // namespace cvd
