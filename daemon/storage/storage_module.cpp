#include "storage/storage_module.hpp"

#include "core/engine_context.hpp"
#include "storage/storage_context.hpp"
#include "vm/vm_registry.hpp"

namespace cvd {

void register_storage_module(EngineContext& ctx, VmRegistry& machines) {
  // Lives as long as the process, like the context itself.
  static StorageContext* storage = new StorageContext(ctx, machines);
  register_config_routes(*storage);
  register_drive_routes(*storage);
  register_snapshot_routes(*storage);
  register_transfer_routes(*storage);
  // Deleting a machine with its files lets go of the linked-clone bases it used.
  machines.on_removed([](const std::string& id, bool files_deleted) {
    if (files_deleted) storage->bases.release(id);
  });
}

}  // namespace cvd
