#include "create/create_module.hpp"

#include "create/create_context.hpp"

namespace cvd {

void register_create_module(EngineContext& ctx, VmRegistry& machines) {
  // Lives as long as the process, like the context itself.
  static CreateContext* create = new CreateContext(ctx, machines);
  register_create_routes(*create);
  register_import_routes(*create);
  register_folder_import_routes(*create);
}

}  // namespace cvd
