#pragma once
// Start-up hook of remote access.

namespace cvd {

struct EngineContext;
class RemoteAccess;

// Remote access over HTTPS and the firewall. Started once the loopback listener
// answers, since every call from another device is handed to it.
RemoteAccess& register_lan_module(EngineContext& ctx);

}  // namespace cvd
