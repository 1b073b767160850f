#pragma once
// What the General page reads from the settings object and the host facts, and
// the texts it builds from them. No widgets here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/rows.hpp"

namespace cv {

// The settings' "data_dir" when it is a filled text, else the host's, else "".
std::string library_folder(const nlohmann::json& settings, const nlohmann::json& host);
// "{folder}\nVirtual machine folders, downloaded images and logs."
std::string library_subtitle(const std::string& folder);

// ("system", "Use the system setting"), ("light", "Light"), ("dark", "Dark").
const ComboOptions& theme_choices();
// The settings' "theme" when it is a filled text, else "system".
std::string current_theme(const nlohmann::json& settings);
// On unless "close_to_tray" is exactly the boolean false.
bool close_to_tray_on(const nlohmann::json& settings);

// The text items of "image_folders", in their stored order (an empty text counts).
std::vector<std::string> image_folder_list(const nlohmann::json& settings);
// Every folder of `folders` whose text differs from `removed`, in order.
std::vector<std::string> folders_without(const std::vector<std::string>& folders, const std::string& removed);
// The list with `added` appended; none when the list already holds exactly that text.
std::optional<std::vector<std::string>> folders_with(const std::vector<std::string>& folders,
                                                     const std::string& added);

// The PRETTY_NAME of an os-release text: the first line that begins with exactly
// "PRETTY_NAME=" gives the rest of that line without the double quotes at its ends
// (possibly empty); none when no line does.
std::optional<std::string> os_release_pretty_name(std::string_view text);
// The name of the operating system from the first of `files` that can be read as
// UTF-8 text and has a PRETTY_NAME line; "Linux" when none has.
std::string operating_system_name(const std::vector<std::string>& files);
// The files the name is looked for in, in order.
const std::vector<std::string>& os_release_files();

// The version of the first working QEMU build of the host facts ("" when it has
// no version text); none without a working build.
std::optional<std::string> first_working_qemu_version(const nlohmann::json& host);
// "Version {} · QEMU {} · {}": the engine's version (else this build's), the first
// working build's version (else "not found") and the operating system's name.
std::string version_line(const nlohmann::json& host, const std::string& os_name);

}  // namespace cv
