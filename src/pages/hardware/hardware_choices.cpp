/*
 * Turns the host's list of QEMU installs, the capabilities a build reports and a machine's stored
 * values into the value and label pairs and the hint texts of the Hardware tab. Fixed tables serve
 * the choices that don't depend on a build; the functions compute the others on each call and keep
 * no state between calls. For installs, effective_install picks an id first, and
 * qemu_install_subtitle and explicit_accel_list then look that id up in the same host data.
 * Missing data leads to a general text or a shorter list, not to an error.
 */
#include "pages/hardware/hardware_choices.hpp"

#include <algorithm>
#include <array>

#include "engine/records/json_members.hpp"
#include "pages/hardware/config_edit.hpp"
#include "pages/hardware/hardware_rules.hpp"

namespace cv {

namespace {

bool has_value(const ChoiceOptions& options, const std::string& value) {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == value; });
}

// The stored value and QEMU's device name are kept apart because they can differ: "std" is the
// device "VGA" and "cirrus" is "cirrus-vga". Only the device name can be compared with what a
// build reports.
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
  // The returned pointer refers to an element inside `host`, so it is valid only while the
  // caller's host data lives and stays unchanged.
  const Json& installs = json_array_member(host, "installs");
  const std::string wanted = json_text_or_empty(host, "default_install");
  // A default named by the host is taken even when it isn't marked ok; that mark counts only in
  // the fallback loop below.
  for (const auto& install : installs) {
    if (json_text_or_empty(install, "id") == wanted) return &install;
  }
  for (const auto& install : installs) {
    if (json_true(install, "ok")) return &install;
  }
  return nullptr;
}

const Json* install_by_id(const Json& host, const std::string& id) {
  for (const auto& install : json_array_member(host, "installs")) {
    if (json_text_or_empty(install, "id") == id) return &install;
  }
  return nullptr;
}

}  // namespace

// These values are also compared as literals elsewhere: firmware_hint tests for "uefi-secure" and
// the firmware section for "bios". A renamed value has to change there too.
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
// Has no empty "Auto" entry, unlike kDiskFormatChoices, so each choice names a format.
const ChoiceOptions kNewDiskFormatChoices = {{"qcow2", "qcow2 (grows as used)"}, {"raw", "raw"}};
const ChoiceOptions kCdromBusChoices = {{"sata", "SATA / IDE"}, {"scsi", "SCSI"}, {"usb", "USB"}};
const ChoiceOptions kNicModelChoices = {{"virtio-net-pci", "VirtIO"},
                                        {"e1000e", "Intel e1000e"},
                                        {"e1000", "Intel e1000"},
                                        {"rtl8139", "Realtek RTL8139"},
                                        {"vmxnet3", "VMware vmxnet3"}};
// Filled from the card table so that these labels and those of graphics_card_options can't drift
// apart.
const ChoiceOptions kGraphicsCardChoices = [] {
  ChoiceOptions out;
  for (const auto& card : kGraphicsCards) out.emplace_back(card.value, card.label);
  return out;
}();

// An unknown value is its own label, so a hand-written setting stays readable: "nvme" in the bus
// list gives "NVMe", while "ide", which isn't listed, gives "ide".
std::string choice_label(const ChoiceOptions& options, std::string_view value) {
  for (const auto& [v, label] : options) {
    if (v == value) return label;
  }
  return std::string(value);
}

ChoiceOptions graphics_card_options(const Json& caps) {
  std::vector<std::string> names;
  for (const auto& device : json_array_member(caps, "devices")) names.push_back(json_text_or_empty(device, "name"));
  ChoiceOptions out;
  for (const auto& card : kGraphicsCards) {
    std::string label = card.label;
    // An empty device list means the build's devices aren't known, so no card is marked then. With
    // only "VGA" reported, QXL becomes "QXL (not in this QEMU)" while Standard VGA and the
    // headless entry, which has no device, stay unmarked. Marked cards remain in the list.
    if (card.device && !names.empty() && std::find(names.begin(), names.end(), card.device) == names.end())
      label += " (not in this QEMU)";
    out.emplace_back(card.value, std::move(label));
  }
  return out;
}

std::vector<std::string> native_display_names(const Json& caps) {
  std::vector<std::string> out;
  for (std::string& name : json_text_items(caps, "displays")) {
    // These backends open no window of their own on the desktop: reported gtk, vnc and none leave
    // just gtk.
    if (name.empty() || name == "vnc" || name == "egl-headless" || name == "none" || name == "dbus") continue;
    out.push_back(std::move(name));
  }
  return out;
}

ChoiceOptions native_window_options(const Json& caps, const std::string& stored) {
  std::vector<std::string> names = native_display_names(caps);
  // A stored display this build doesn't report is still offered; otherwise the drop-down would
  // have no entry for the current setting.
  if (!stored.empty() && std::find(names.begin(), names.end(), stored) == names.end()) names.push_back(stored);
  ChoiceOptions out;
  // With nothing reported and nothing stored the result is entirely empty, without even the "None"
  // entry, so callers must expect an empty list.
  if (names.empty()) return out;
  out.emplace_back("", "None: the console in Corrivan");
  for (auto& name : names) out.emplace_back(name, name);
  return out;
}

ChoiceOptions usb_controller_options(const Json& caps, const std::string& stored) {
  std::vector<std::string> names;
  // Skips empty and repeated names, so the order of the calls below sets the order of the list:
  // the stored controller, the build's own, then four well-known ones. Stored "nec-usb-xhci" with
  // "qemu-xhci" reported gives None, nec-usb-xhci, qemu-xhci, ich9-usb-ehci1, piix3-usb-uhci.
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  add(stored);
  for (const auto& device : json_array_member(caps, "devices")) {
    if (json_text(device, "category") == "usb") add(json_text_or_empty(device, "name"));
  }
  for (const char* name : {"qemu-xhci", "nec-usb-xhci", "ich9-usb-ehci1", "piix3-usb-uhci"}) add(name);
  ChoiceOptions out{{"", "None"}};
  for (auto& name : names) out.emplace_back(name, name);
  return out;
}

ChoiceOptions nic_model_options(const Json& caps, const std::string& current) {
  ChoiceOptions out = kNicModelChoices;
  for (const auto& device : json_array_member(caps, "devices")) {
    if (json_text(device, "category") != "network") continue;
    const std::string name = json_text_or_empty(device, "name");
    // A model already in the fixed list keeps its friendly label: reported e1000 and ne2k_pci add
    // only ne2k_pci.
    if (!name.empty() && !has_value(out, name)) out.emplace_back(name, name);
  }
  // An unlisted current model goes first, so the drop-down can show it as selected.
  if (!has_value(out, current)) out.insert(out.begin(), {current, current});
  return out;
}

std::string effective_install(const Json& config, const Json& host) {
  const std::string own = json_text_or_empty(config, "qemu_install");
  const std::string fallback = own.empty() ? json_text_or_empty(host, "default_install") : own;
  const Json& installs = json_array_member(host, "installs");
  // As the engine picks it: the machine's own build when it works and runs the
  // machine's architecture, else the default one when it does, else the first that does.
  std::string arch = json_text_or_empty(config, "arch");
  // A configuration without an architecture counts as x86_64, so only installs that list x86_64
  // fit it.
  if (arch.empty()) arch = "x86_64";
  auto fits = [&](const Json& install) {
    if (!json_true(install, "ok")) return false;
    const std::vector<std::string> list = json_text_items(install, "archs");
    return std::find(list.begin(), list.end(), arch) != list.end();
  };
  // Example: the machine names "a", which works but lists only aarch64, and the default "b" lists
  // x86_64. For an x86_64 machine "a" doesn't fit, so "b" is returned.
  for (const std::string& wanted : {own, json_text_or_empty(host, "default_install")}) {
    if (wanted.empty()) continue;
    for (const auto& install : installs) {
      if (json_text_or_empty(install, "id") == wanted && fits(install)) return wanted;
    }
  }
  for (const auto& install : installs) {
    if (fits(install)) return json_text_or_empty(install, "id");
  }
  // When no install fits, the result is still the configured or default id. It may be empty or
  // match no install, which the lookups by id have to handle.
  return fallback;
}

// The first entry has the empty value and names the install behind the default: label "System"
// with version "9.1" reads "Default (System · 9.1)", and without a version the dot is dropped.
// Installs that don't work stay listed with a mark, so a machine set to one still finds its entry.
ChoiceOptions qemu_install_options(const Json& host) {
  std::string description = "none found";
  if (const Json* d = default_install(host)) {
    const std::string version = json_text_or_empty(*d, "version");
    description = json_text_or_empty(*d, "label");
    if (!version.empty()) description += " \u00b7 " + version;
  }
  ChoiceOptions out{{"", "Default (" + description + ")"}};
  for (const auto& install : json_array_member(host, "installs")) {
    std::string label = json_text_or_empty(install, "label") + " \u00b7 " + json_text_or_empty(install, "version");
    if (!json_true(install, "ok")) label += " (unavailable)";
    out.emplace_back(json_text_or_empty(install, "id"), std::move(label));
  }
  return out;
}

std::string qemu_install_subtitle(const Json& host, const std::string& effective) {
  const Json* install = install_by_id(host, effective);
  if (!install) return "The QEMU build this virtual machine runs on.";
  std::string out = "Accelerators: " + join_texts(json_text_items(*install, "accels"), ", ");
  const std::vector<std::string> tag_list = json_text_items(*install, "tags");
  if (!tag_list.empty()) out += " \u00b7 tags: " + join_texts(tag_list, ", ");
  return out;
}

std::vector<std::string> explicit_accel_list(const Json& host, const std::string& effective) {
  std::vector<std::string> out;
  if (const Json* install = install_by_id(host, effective)) {
    out = json_text_items(*install, "accels");
  }
  // Removing tcg before appending it puts it last exactly once: tcg, kvm becomes kvm, tcg. An
  // unknown install gives tcg alone, so the list is never empty.
  out.erase(std::remove(out.begin(), out.end(), "tcg"), out.end());
  out.push_back("tcg");
  return out;
}

// The first entry with this name decides, and its description is returned even when empty;
// `fallback` serves only a name that isn't in the list. A description "Standard PC" with alias_of
// "q35" reads "Standard PC (alias of q35)".
std::string caps_entry_subtitle(const Json& caps, const char* list, const std::string& name,
                                const std::string& fallback) {
  for (const auto& entry : json_array_member(caps, list)) {
    if (json_text(entry, "name") != name) continue;
    std::string out = json_text_or_empty(entry, "desc");
    const std::string alias = json_text_or_empty(entry, "alias_of");
    if (!alias.empty()) out += " (alias of " + alias + ")";
    return out;
  }
  return fallback;
}

// Keeps the reported order and any repeats; entries without a name are dropped.
std::vector<std::string> caps_names(const Json& caps, const char* list) {
  std::vector<std::string> out;
  for (const auto& entry : json_array_member(caps, list)) {
    std::string name = json_text_or_empty(entry, "name");
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

FirmwareHint firmware_hint(const Json& caps, const std::string& kind) {
  const bool secure = kind == "uefi-secure";
  for (const auto& descriptor : json_array_member(caps, "firmware")) {
    // The first descriptor whose secure_boot flag agrees with the kind wins, so "uefi" skips
    // secure-boot images just as "uefi-secure" skips the others. A code path ending in
    // OVMF_CODE.fd gives "Auto: OVMF_CODE.fd".
    if (json_true(descriptor, "secure_boot") != secure) continue;
    return {"Auto: " + file_name_of(json_text_or_empty(descriptor, "code")),
            "Leave empty to use " + json_text_or_empty(descriptor, "description") + "."};
  }
  return {"Automatic", "Leave empty to use the firmware QEMU describes."};
}

}  // namespace cv
