#pragma once
// Start-up hook of the creation module.

namespace cvd {

struct EngineContext;
class VmRegistry;

// Templates, creation and its preview, the cloud-init seed, and every import:
// api/templates, api/vms (POST), api/import/...
void register_create_module(EngineContext& ctx, VmRegistry& machines);

}  // namespace cvd
