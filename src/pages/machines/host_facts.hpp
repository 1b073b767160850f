#pragma once
// Reading the engine's host facts ("api/host") for the library page: its
// subtitle, the "This computer" card and the QEMU-missing card. Members are read
// leniently (engine/records/json_members.hpp): missing or of another type is absent.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {

// Used when the engine names no help address of its own.
inline constexpr const char* kQemuHelpUrl = "https://corrivan.app/help/qemu";

// Host name, "QEMU {version}" and the accelerator name, joined with " · ";
// empty for a null host.
std::string host_info_text(const nlohmann::json& host);

// "{cpus} processors · {memory} memory · KVM ready|no hardware acceleration",
// or none when the host is not an object or has no processors.
std::optional<std::string> host_card_text(const nlohmann::json& host);

bool host_qemu_missing(const nlohmann::json& host);
// qemu_help_url when a non-empty text, else kQemuHelpUrl.
std::string host_qemu_help_url(const nlohmann::json& host);
// The text elements of "warnings", in order.
std::vector<std::string> host_warnings(const nlohmann::json& host);

}  // namespace cv
