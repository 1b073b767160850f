#include "storage/storage_module.hpp"

#include "core/engine_context.hpp"
#include "storage/storage_context.hpp"
#include "vm/vm_registry.hpp"

namespace cvd {

std::shared_ptr<StorageContext> register_storage_module(EngineContext& ctx, VmRegistry& machines) {
  auto owned = std::make_shared<StorageContext>(ctx, machines);
  StorageContext* storage = owned.get();
  register_config_routes(*storage);
  register_drive_routes(*storage);
  register_snapshot_routes(*storage);
  register_transfer_routes(*storage);
  // Deleting a machine with its files lets go of the linked-clone bases it used.
  machines.on_removed([storage](const std::string& id, bool files_deleted) {
    if (files_deleted) storage->bases.release(id);
  });
  return owned;
}

}  // namespace cvd
