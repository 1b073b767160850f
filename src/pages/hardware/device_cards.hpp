#pragma once
// What the devices summary shows: one card per device group of a stored
// configuration, in screen order. Pure: the summary turns these into tiles.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv {

using Json = nlohmann::json;
struct RuntimeForward;

struct DeviceCard {
  std::string key;  // the section or row it reveals
  std::string icon;
  std::string caption;
  std::string text;
  std::optional<std::string> subtitle;
  std::vector<std::string> chips;

  bool operator==(const DeviceCard&) const = default;
};

// `host` is the engine's host facts; `live` the running machine's forwards, when
// its summary has them. A "vz" machine gets the processor and memory cards only.
std::vector<DeviceCard> device_cards(const Json& config, const Json& host,
                                     const std::vector<RuntimeForward>* live, bool vz);

// "{name} {host} → {guest}", or "{name} → {guest}" while the host port is
// picked at start and the live forwards don't say which.
std::string forward_chip(const Json& forward, const std::vector<RuntimeForward>* live);

// "Boot {n}" for an item whose boot_index is an integer; nothing otherwise.
std::vector<std::string> boot_index_chips(const Json& item);

// A CD-ROM drive's label, else "CD-ROM {index + 1}".
std::string drive_title(const Json& drive, std::size_t index);

}  // namespace cv
