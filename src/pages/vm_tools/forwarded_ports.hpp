#pragma once
// What the Forwarded ports card shows: the live forwards with their addresses
// and ready-made SSH and Remote Desktop commands, the forwards the configuration
// sets up, and the signature that decides whether the card is rebuilt. No widgets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/vm_summary.hpp"

namespace cv {

// One forward of the configuration's network cards.
struct ConfiguredForward {
  std::int64_t guest_port = 0;
  std::int64_t host_port = 0;
  std::string label;
  bool is_object = false;  // an element that is no object counts as unset
};

// Every element of each object NIC's "forwards" array, in order.
std::vector<ConfiguredForward> configured_forwards(const nlohmann::json& config);
// The cloud-init user when a non-empty string, else "user".
std::string cloud_init_user(const nlohmann::json& config);

// The summary's forwards with a bound host port, in order.
std::vector<RuntimeForward> live_forwards(const VmSummary& vm);

// The host a forward listens on: its address, or 127.0.0.1 when it has none.
std::string forward_host(const RuntimeForward& forward);
// "{host}:{port}", an IPv6 host in brackets ("[::1]:2222") so the port stays apart.
std::string forward_address(const RuntimeForward& forward);

// "ssh -p {port} {user}@{host}", the host bare even for IPv6.
std::string ssh_command(const RuntimeForward& forward, const std::string& user);
// "xfreerdp /v:{address}".
std::string rdp_command(const std::string& address);
// "rdp://{address}".
std::string rdp_uri(const std::string& address);

// The card's caption without live forwards.
std::string configured_forwards_text(const std::vector<ConfiguredForward>& forwards);

// Changes whenever the live forwards, the number of configured ones, the user
// or the state change.
std::string ports_signature(const std::vector<RuntimeForward>& live, std::size_t configured_count,
                            const std::string& user, const std::string& state);

// The Remote Desktop clients looked for on the search path, in order.
inline constexpr const char* kRemoteDesktopClients[] = {"remmina", "xfreerdp3", "xfreerdp", "wlfreerdp"};
// The command line for a client program: remmina gets "-c" and the rdp:// address,
// the others "/v:{address}".
std::vector<std::string> rdp_client_argv(const std::string& program, const std::string& address);

}  // namespace cv
