#pragma once
// Start-up hook of the storage module.

namespace cvd {

struct EngineContext;
class VmRegistry;

// Configuration saves and previews, capabilities, disks, CD-ROM media,
// snapshots, clones and exports.
void register_storage_module(EngineContext& ctx, VmRegistry& machines);

}  // namespace cvd
