#pragma once
// Start-up hook of remote access.

#include <memory>

namespace cvd {

struct EngineContext;
class RemoteAccess;

// Remote access over HTTPS and the firewall. Started once the loopback listener
// answers, since every call from another device is handed to it.
// The engine's main owns what this returns; the routes and hooks registered here
// point at it, and it outlives them.
std::shared_ptr<RemoteAccess> register_lan_module(EngineContext& ctx);

}  // namespace cvd
