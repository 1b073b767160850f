// Firmware and TPM: BIOS or UEFI, the UEFI code and NVRAM files, and the TPM.
#include <gtkmm/switch.h>

#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

// A firmware path: the text, or null for the one QEMU describes (code) or the
// machine's own copy (vars).
FileTarget save_firmware_path(const char* member) {
  return [member](HardwareView& view, std::optional<std::string> path) {
    save_config(view, ConfigEdit::write({"firmware", member}, path ? Json(*path) : Json(nullptr)), false,
                std::nullopt);
  };
}

}  // namespace

void build_firmware_section(HardwareView& view) {
  const Json& config = view.shown;
  const std::string stored = text_at(config, {"firmware", "kind"});
  const std::string kind = stored.empty() ? "bios" : stored;
  Gtk::Widget* group = add_section(view, "firmware", "Firmware and TPM", "", nullptr);

  adw::group_add(*group, *choice_field(view, "Firmware",
                                       "Windows 11 and macOS need UEFI; older systems and most installers also start "
                                       "with BIOS.",
                                       kFirmwareKindChoices, kind,
                                       choice_write({"firmware", "kind"}, false, true, "firmware")));

  if (kind != "bios") {
    const FirmwareHint hint = firmware_hint(view_caps(view), kind);
    adw::group_add(*group, *file_field(view, "Code image", hint.subtitle, text_at(config, {"firmware", "code"}),
                                       hint.placeholder, {"fd"}, save_firmware_path("code"))
                                .row);
    adw::group_add(*group,
                   *file_field(view, "NVRAM variables",
                               "The firmware's settings. A relative path is inside the virtual machine's folder; it's "
                               "made from the template at first start.",
                               text_at(config, {"firmware", "vars"}), "OVMF_VARS.fd (its own copy)", {"fd"},
                               save_firmware_path("vars"))
                        .row);
  }

  const bool swtpm = flag_at(host_facts(view), {"swtpm"});
  auto tpm = switch_row("TPM 2.0",
                        swtpm ? "Corrivan runs swtpm beside this virtual machine. Windows 11 needs a TPM, or the "
                                "install-time check bypass."
                              : "swtpm wasn't found, so the virtual machine starts without a TPM. Install swtpm, then "
                                "restart Corrivan.",
                        flag_at(config, {"tpm", "enabled"}));
  // The whole member is replaced, so nothing else of an old tpm object lingers.
  connect_switch_save(*tpm.control, view.self_ref, [](bool state) {
    Json tpm_object = Json::object();
    tpm_object.emplace("enabled", state);
    return ConfigEdit::write({"tpm"}, std::move(tpm_object));
  });
  adw::group_add(*group, *tpm.row);
}

}  // namespace cv
