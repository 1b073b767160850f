#pragma once
// What another device may do once signed in: read the host, machines, logs, snapshots
// and jobs; run power actions; follow the events and a console. Everything else
// (monitor, configuration, creation, imports, installs, downloads, folders, scans,
// settings, firewall) answers 403 "That isn't available from other devices.".

#include <string>
#include <vector>

namespace cvd {

// `segments` are the decoded path segments; `upgrade` for WebSocket requests.
bool allowed_from_other_devices(const std::string& method, const std::vector<std::string>& segments, bool upgrade);

}  // namespace cvd
