#include "storage/storage_module.hpp"

#include "core/engine_context.hpp"
#include "host/host_state.hpp"
#include "storage/storage_context.hpp"
#include "vm/vm_registry.hpp"

namespace cvd {

namespace {

// The build a machine runs on unless it names another. On a thread of its own: the
// blocking pool stays free for requests, and one that asks meanwhile waits for this
// probe rather than starting a second. A build that doesn't answer is left to the
// request, which reports QEMU's words.
void warm_default_caps(StorageContext& s) {
  const HostFacts facts = s.ctx.host.facts();
  for (const QemuInstall& install : facts.installs)
    if (install.ok && install.id == facts.default_install) (void)s.caps.get(install);
}

}  // namespace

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
  storage->caps_warmer = std::thread([storage] { warm_default_caps(*storage); });
  return owned;
}

}  // namespace cvd
