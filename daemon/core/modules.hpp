#pragma once
// Hooks the start-up calls once the context is built and before the listener opens.

namespace cvd {

struct EngineContext;
class VmRegistry;
class RemoteAccess;

// Machines under QEMU: registry, api/vms..., console stream. Defined in daemon/vm/.
// Later modules that look machines up are handed the registry it returns.
VmRegistry& register_vm_module(EngineContext& ctx);

// Configuration saves and previews, capabilities, disks, CD-ROM media,
// snapshots, clones and exports. Defined in daemon/storage/.
void register_storage_module(EngineContext& ctx, VmRegistry& machines);

// Templates, creation and its preview, the cloud-init seed, and every import:
// api/templates, api/vms (POST), api/import/... Defined in daemon/create/.
void register_create_module(EngineContext& ctx, VmRegistry& machines);

// The image library and its downloads: api/images..., api/catalog. Defined in daemon/images/.
void register_images_module(EngineContext& ctx, VmRegistry& machines);

// QEMU builds added and removed by the user, rescans, the QEMU install job. daemon/installs/.
void register_installs_module(EngineContext& ctx);

// Remote access over HTTPS and the firewall. daemon/lan/. Started once the loopback
// listener answers, since every call from another device is handed to it.
RemoteAccess& register_lan_module(EngineContext& ctx);

}  // namespace cvd
