// Firmware and TPM: BIOS or UEFI, the UEFI code and NVRAM files, and the TPM; a row a step.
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

Gtk::Widget* tpm_row(HardwareView& view) {
  const bool swtpm = flag_at(host_facts(view), {"swtpm"});
  auto tpm = switch_row("TPM 2.0",
                        swtpm ? "Corrivan runs swtpm beside this virtual machine. Windows 11 needs a TPM, or the "
                                "install-time check bypass."
                              : "swtpm wasn't found, so the virtual machine starts without a TPM. Install swtpm, then "
                                "restart Corrivan.",
                        flag_at(view.shown, {"tpm", "enabled"}));
  // The whole member is replaced, so nothing else of an old tpm object lingers.
  connect_switch_save(*tpm.control, view.self_ref, [](bool state) {
    Json tpm_object = Json::object();
    tpm_object.emplace("enabled", state);
    return ConfigEdit::write({"tpm"}, std::move(tpm_object));
  });
  return tpm.row;
}

}  // namespace

void build_firmware_section(HardwareView& view) {
  const std::string stored = text_at(view.shown, {"firmware", "kind"});
  const std::string kind = stored.empty() ? "bios" : stored;
  Gtk::Widget* group = add_section(view, "firmware", "Firmware and TPM", "", nullptr);

  later_section_row(view, *group, [kind](HardwareView& v) {
    return choice_field(v, "Firmware",
                        "Windows 11 and macOS need UEFI; older systems and most installers also start with BIOS.",
                        kFirmwareKindChoices, kind, choice_write({"firmware", "kind"}, false, true, "firmware"));
  });

  if (kind != "bios") {
    later_section_row(view, *group, [kind](HardwareView& v) {
      const FirmwareHint hint = firmware_hint(view_caps(v), kind);
      return file_field(v, "Code image", hint.subtitle, text_at(v.shown, {"firmware", "code"}), hint.placeholder,
                        {"fd"}, save_firmware_path("code"))
          .row;
    });
    later_section_row(view, *group, [](HardwareView& v) {
      return file_field(v, "NVRAM variables",
                        "The firmware's settings. A relative path is inside the virtual machine's folder; it's "
                        "made from the template at first start.",
                        text_at(v.shown, {"firmware", "vars"}), "OVMF_VARS.fd (its own copy)", {"fd"},
                        save_firmware_path("vars"))
          .row;
    });
  }
  later_section_row(view, *group, &tpm_row);
}

}  // namespace cv
