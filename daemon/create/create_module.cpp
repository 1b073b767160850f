/*
 * Builds one shared context, hands that same object to the three route registrations, then returns
 * it to its owner.
 */
#include "create/create_module.hpp"

#include "create/create_context.hpp"

namespace cvd {

std::shared_ptr<CreateContext> register_create_module(EngineContext& ctx, VmRegistry& machines) {
  auto create = std::make_shared<CreateContext>(ctx, machines);
  register_create_routes(*create);
  register_import_routes(*create);
  register_folder_import_routes(*create);
  return create;
}

}  // namespace cvd
