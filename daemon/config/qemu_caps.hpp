#pragma once
// What a QEMU build offers (VmCaps), read from its help listings and the
// firmware descriptors. The parsers are pure: tests feed them captured text.

#include "config/firmware_descriptors.hpp"
#include "config/qemu_argv.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace cvd {

// `-machine help`: [{name, desc, alias_of?, default?}]
nlohmann::json parse_machine_help(const std::string& text);
// `-cpu help`: [{name, desc, alias_of?}]
nlohmann::json parse_cpu_help(const std::string& text);
// `-device help`: [{name, category, bus?, desc?}]
nlohmann::json parse_device_help(const std::string& text);
// `-display help`: [name]
nlohmann::json parse_display_help(const std::string& text);
// [{secure_boot, description, code, nvram_template, enrolled_keys}]
nlohmann::json firmware_json(const std::vector<FirmwareChoice>& firmware);

// The names the argv builder compares against.
ArgvCaps caps_names(const nlohmann::json& caps);

}  // namespace cvd
