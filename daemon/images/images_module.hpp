#pragma once
// Start-up hook of the image library.

#include <memory>

namespace cvd {

struct EngineContext;
class VmRegistry;
class ImagesModule;

// The image library and its downloads: api/images..., api/catalog.
// The engine's main owns what this returns; the routes and hooks registered here
// point at it, and it outlives them.
std::shared_ptr<ImagesModule> register_images_module(EngineContext& ctx, VmRegistry& machines);

}  // namespace cvd
