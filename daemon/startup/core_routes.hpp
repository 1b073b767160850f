#pragma once
// The engine's own routes: api/host, api/settings, api/jobs..., api/events.

namespace cvd {

struct EngineContext;

void register_core_routes(EngineContext& ctx);

}  // namespace cvd
