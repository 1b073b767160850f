#pragma once
// The Clone and export tab's texts and request bodies. No widgets.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv {

// One disk format the export dialog offers.
struct FormatChoice {
  std::string value;  // the format's "id", sent back unchanged
  std::string label;  // "{id}: {about}"
};

// From the "formats" of GET api/vms/{id}/transfer, in order; none without it.
std::vector<FormatChoice> format_choices(const nlohmann::json& reply);
// "About {size} of disks to write." with the reply's "disk_bytes" (0 when unusable).
std::string export_size_text(const nlohmann::json& reply);

// {"dir", "format", "compress"}: the format at `selected`, or "" when that
// position is outside the list.
nlohmann::json export_body(const std::string& dir, const std::vector<FormatChoice>& choices, unsigned selected,
                           bool compress);

// The clone dialog's proposed name.
std::string clone_name_for(const std::string& name);

}  // namespace cv
