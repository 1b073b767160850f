#pragma once
// Start-up hook of the QEMU builds module.

namespace cvd {

struct EngineContext;

// QEMU builds added and removed by the user, rescans, the QEMU install job.
void register_installs_module(EngineContext& ctx);

}  // namespace cvd
