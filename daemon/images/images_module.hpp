#pragma once
// Start-up hook of the image library.

namespace cvd {

struct EngineContext;
class VmRegistry;

// The image library and its downloads: api/images..., api/catalog.
void register_images_module(EngineContext& ctx, VmRegistry& machines);

}  // namespace cvd
