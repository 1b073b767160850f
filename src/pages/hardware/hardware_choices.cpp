#include "pages/hardware/hardware_choices.hpp"

#include <algorithm>
#include <array>

#include "pages/hardware/config_edit.hpp"
#include "pages/hardware/hardware_rules.hpp"

namespace cv {

namespace {

const Json* member(const Json& object, const char* key) { return find_path(object, {key}); }
std::string text_member(const Json& object, const char* key) { return text_at(object, {key}); }
bool true_member(const Json& object, const char* key) { return flag_at(object, {key}); }

const Json& array_member(const Json& object, const char* key) {
  static const Json kEmpty = Json::array();
  const Json* m = member(object, key);
  return m && m->is_array() ? *m : kEmpty;
}

bool has_value(const ChoiceOptions& options, const std::string& value) {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == value; });
}

struct GraphicsCard {
  const char* value;
  const char* label;
  const char* device;  // nullptr: no device
};
constexpr std::array<GraphicsCard, 8> kGraphicsCards{{
    {"std", "Standard VGA", "VGA"},
    {"virtio-vga", "VirtIO VGA", "virtio-vga"},
    {"virtio-gpu-pci", "VirtIO GPU", "virtio-gpu-pci"},
    {"vmware-svga", "VMware SVGA", "vmware-svga"},
    {"qxl-vga", "QXL", "qxl-vga"},
    {"ramfb", "ramfb", "ramfb"},
    {"cirrus", "Cirrus", "cirrus-vga"},
    {"none", "None (headless)", nullptr},
}};

// The install the QEMU drop-down calls the default: the host's default_install,
// else the first working one.
const Json* default_install(const Json& host) {
  const Json& installs = array_member(host, "installs");
  const std::string wanted = text_member(host, "default_install");
  for (const auto& install : installs) {
    if (text_member(install, "id") == wanted) return &install;
  }
  for (const auto& install : installs) {
    if (install.is_object() && true_member(install, "ok")) return &install;
  }
  return nullptr;
}

const Json* install_by_id(const Json& host, const std::string& id) {
  for (const auto& install : array_member(host, "installs")) {
    if (text_member(install, "id") == id) return &install;
  }
  return nullptr;
}

}  // namespace

const ChoiceOptions kFirmwareKindChoices = {
    {"bios", "BIOS"}, {"uefi", "UEFI"}, {"uefi-secure", "UEFI with Secure Boot"}};
const ChoiceOptions kStuckPauseChoices = {{"ask", "Ask me: a notice with Relaunch"},
                                          {"relaunch", "Relaunch it automatically"},
                                          {"ignore", "Leave it paused"}};
const ChoiceOptions kAccelModeChoices = {{"auto", "Auto"}, {"explicit", "Explicit list"}};
const ChoiceOptions kDiskFormatChoices = {{"", "Auto"},       {"qcow2", "qcow2"}, {"raw", "raw"},
                                          {"vmdk", "vmdk"},   {"vhdx", "vhdx"},   {"vdi", "vdi"}};
const ChoiceOptions kDiskBusChoices = {
    {"virtio", "VirtIO"}, {"sata", "SATA / IDE"}, {"nvme", "NVMe"}, {"scsi", "SCSI"}, {"usb", "USB"}};
const ChoiceOptions kDiskCacheChoices = {{"", "Default"},
                                         {"none", "None"},
                                         {"writeback", "Write back"},
                                         {"writethrough", "Write through"},
                                         {"directsync", "Direct sync"},
                                         {"unsafe", "Unsafe (fastest, for testing)"}};
const ChoiceOptions kNewDiskFormatChoices = {{"qcow2", "qcow2 (grows as used)"}, {"raw", "raw"}};
const ChoiceOptions kCdromBusChoices = {{"sata", "SATA / IDE"}, {"scsi", "SCSI"}, {"usb", "USB"}};
const ChoiceOptions kNicModelChoices = {{"virtio-net-pci", "VirtIO"},
                                        {"e1000e", "Intel e1000e"},
                                        {"e1000", "Intel e1000"},
                                        {"rtl8139", "Realtek RTL8139"},
                                        {"vmxnet3", "VMware vmxnet3"}};
const ChoiceOptions kGraphicsCardChoices = [] {
  ChoiceOptions out;
  for (const auto& card : kGraphicsCards) out.emplace_back(card.value, card.label);
  return out;
}();

std::string choice_label(const ChoiceOptions& options, std::string_view value) {
  for (const auto& [v, label] : options) {
    if (v == value) return label;
  }
  return std::string(value);
}

ChoiceOptions graphics_card_options(const Json& caps) {
  std::vector<std::string> names;
  for (const auto& device : array_member(caps, "devices")) names.push_back(text_member(device, "name"));
  ChoiceOptions out;
  for (const auto& card : kGraphicsCards) {
    std::string label = card.label;
    if (card.device && !names.empty() && std::find(names.begin(), names.end(), card.device) == names.end())
      label += " (not in this QEMU)";
    out.emplace_back(card.value, std::move(label));
  }
  return out;
}

std::vector<std::string> native_display_names(const Json& caps) {
  std::vector<std::string> out;
  for (const auto& display : array_member(caps, "displays")) {
    if (!display.is_string()) continue;
    std::string name = display.get<std::string>();
    if (name.empty() || name == "vnc" || name == "egl-headless" || name == "none" || name == "dbus") continue;
    out.push_back(std::move(name));
  }
  return out;
}

ChoiceOptions native_window_options(const Json& caps, const std::string& stored) {
  std::vector<std::string> names = native_display_names(caps);
  if (!stored.empty() && std::find(names.begin(), names.end(), stored) == names.end()) names.push_back(stored);
  ChoiceOptions out;
  if (names.empty()) return out;
  out.emplace_back("", "None: the console in Corrivan");
  for (auto& name : names) out.emplace_back(name, name);
  return out;
}

ChoiceOptions usb_controller_options(const Json& caps, const std::string& stored) {
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  add(stored);
  for (const auto& device : array_member(caps, "devices")) {
    const Json* category = member(device, "category");
    if (category && category->is_string() && category->get<std::string>() == "usb") add(text_member(device, "name"));
  }
  for (const char* name : {"qemu-xhci", "nec-usb-xhci", "ich9-usb-ehci1", "piix3-usb-uhci"}) add(name);
  ChoiceOptions out{{"", "None"}};
  for (auto& name : names) out.emplace_back(name, name);
  return out;
}

ChoiceOptions nic_model_options(const Json& caps, const std::string& current) {
  ChoiceOptions out = kNicModelChoices;
  for (const auto& device : array_member(caps, "devices")) {
    if (!device.is_object()) continue;
    const Json* category = member(device, "category");
    if (!category || !category->is_string() || category->get<std::string>() != "network") continue;
    const std::string name = text_member(device, "name");
    if (!name.empty() && !has_value(out, name)) out.emplace_back(name, name);
  }
  if (!has_value(out, current)) out.insert(out.begin(), {current, current});
  return out;
}

std::string effective_install(const Json& config, const Json& host) {
  const Json* own_member = member(config, "qemu_install");
  const std::string own =
      own_member && own_member->is_string() ? own_member->get<std::string>() : std::string();
  const std::string fallback = own.empty() ? text_member(host, "default_install") : own;
  const Json* installs = member(host, "installs");
  if (!installs || !installs->is_array()) return fallback;
  // As the engine picks it: the machine's own build when it works and runs the
  // machine's architecture, else the default one when it does, else the first that does.
  std::string arch = text_member(config, "arch");
  if (arch.empty()) arch = "x86_64";
  auto fits = [&](const Json& install) {
    if (!install.is_object() || !true_member(install, "ok")) return false;
    const Json* archs = member(install, "archs");
    const std::vector<std::string> list = archs ? json_string_list(*archs) : std::vector<std::string>{};
    return std::find(list.begin(), list.end(), arch) != list.end();
  };
  for (const std::string& wanted : {own, text_member(host, "default_install")}) {
    if (wanted.empty()) continue;
    for (const auto& install : *installs) {
      if (text_member(install, "id") == wanted && fits(install)) return wanted;
    }
  }
  for (const auto& install : *installs) {
    if (fits(install)) return text_member(install, "id");
  }
  return fallback;
}

ChoiceOptions qemu_install_options(const Json& host) {
  std::string description = "none found";
  if (const Json* d = default_install(host)) {
    const std::string version = text_member(*d, "version");
    description = text_member(*d, "label");
    if (!version.empty()) description += " \u00b7 " + version;
  }
  ChoiceOptions out{{"", "Default (" + description + ")"}};
  for (const auto& install : array_member(host, "installs")) {
    std::string label = text_member(install, "label") + " \u00b7 " + text_member(install, "version");
    if (!true_member(install, "ok")) label += " (unavailable)";
    out.emplace_back(text_member(install, "id"), std::move(label));
  }
  return out;
}

std::string qemu_install_subtitle(const Json& host, const std::string& effective) {
  const Json* install = install_by_id(host, effective);
  if (!install) return "The QEMU build this virtual machine runs on.";
  const Json* accels = member(*install, "accels");
  const Json* tags = member(*install, "tags");
  std::string out = "Accelerators: " + join_texts(accels ? json_string_list(*accels) : std::vector<std::string>{}, ", ");
  const std::vector<std::string> tag_list = tags ? json_string_list(*tags) : std::vector<std::string>{};
  if (!tag_list.empty()) out += " \u00b7 tags: " + join_texts(tag_list, ", ");
  return out;
}

std::vector<std::string> explicit_accel_list(const Json& host, const std::string& effective) {
  std::vector<std::string> out;
  if (const Json* install = install_by_id(host, effective)) {
    if (const Json* accels = member(*install, "accels")) out = json_string_list(*accels);
  }
  out.erase(std::remove(out.begin(), out.end(), "tcg"), out.end());
  out.push_back("tcg");
  return out;
}

std::string caps_entry_subtitle(const Json& caps, const char* list, const std::string& name,
                                const std::string& fallback) {
  for (const auto& entry : array_member(caps, list)) {
    const Json* n = member(entry, "name");
    if (!n || !n->is_string() || n->get<std::string>() != name) continue;
    std::string out = text_member(entry, "desc");
    const std::string alias = text_member(entry, "alias_of");
    if (!alias.empty()) out += " (alias of " + alias + ")";
    return out;
  }
  return fallback;
}

std::vector<std::string> caps_names(const Json& caps, const char* list) {
  std::vector<std::string> out;
  for (const auto& entry : array_member(caps, list)) {
    std::string name = text_member(entry, "name");
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

FirmwareHint firmware_hint(const Json& caps, const std::string& kind) {
  const bool secure = kind == "uefi-secure";
  for (const auto& descriptor : array_member(caps, "firmware")) {
    if (true_member(descriptor, "secure_boot") != secure) continue;
    return {"Auto: " + file_name_of(text_member(descriptor, "code")),
            "Leave empty to use " + text_member(descriptor, "description") + "."};
  }
  return {"Automatic", "Leave empty to use the firmware QEMU describes."};
}

}  // namespace cv
