#pragma once
// Start-up hook of the creation module.

#include <memory>

namespace cvd {

struct EngineContext;
class VmRegistry;
struct CreateContext;

// Templates, creation and its preview, the cloud-init seed, and every import:
// api/templates, api/vms (POST), api/import/...
// The engine's main owns what this returns; the routes and hooks registered here
// point at it, and it outlives them.
std::shared_ptr<CreateContext> register_create_module(EngineContext& ctx, VmRegistry& machines);

}  // namespace cvd
