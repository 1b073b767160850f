#pragma once
// Start-up hook of the storage module.

#include <memory>

namespace cvd {

struct EngineContext;
class VmRegistry;
struct StorageContext;

// Configuration saves and previews, capabilities, disks, CD-ROM media,
// snapshots, clones and exports.
// The engine's main owns what this returns; the routes and hooks registered here
// point at it, and it outlives them.
std::shared_ptr<StorageContext> register_storage_module(EngineContext& ctx, VmRegistry& machines);

// Before the machines are read: what jobs cut off by a killed engine left behind.
// Their helper programs still running are ended, linked clones are finished or
// undone, and the half-made folders of the jobs that failed are removed.
void recover_interrupted_jobs(EngineContext& ctx);

}  // namespace cvd
