#pragma once
// Whether a firewall on this computer blocks other devices from `lan.port`, and opening
// it: firewalld when it runs, else ufw when enabled, else nothing is needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cvd {

enum class FirewallKind { None, Firewalld, Ufw };

struct FirewallState {
  std::string rule;  // "not_needed", "allowed", "blocked"
  std::int64_t port = 0;
};
nlohmann::json firewall_json(const FirewallState& state);

struct FirewallRefusal {
  std::string message;  // 409
};

class Firewall {
 public:
  // `allowed_port`: the port the engine's own `ufw allow` opened (lan.firewall_allowed_port), 0 for none.
  FirewallState state(std::int64_t port, std::int64_t allowed_port) const;
  // Opens the port; `record_ufw` stores the port ufw now allows. Polkit asks for permission.
  std::optional<FirewallRefusal> allow(std::int64_t port, const std::function<void(std::int64_t)>& record_ufw) const;

 private:
  FirewallKind kind() const;
};

// ufw's configuration: /etc/ufw/ufw.conf, or the test engine's file (core/test_seams.hpp).
std::string ufw_conf_path();

}  // namespace cvd
