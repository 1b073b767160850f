#pragma once
// What the QEMU page and its operations read from the host facts and the engine's
// replies, and the texts they show. No widgets here.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pages/settings/settings_notice.hpp"
#include "ui/rows.hpp"

namespace cv {

struct Job;

// One QEMU build of the host facts' "installs"; every member optional, a member of
// another type counts as absent (texts then read as "").
struct QemuInstall {
  std::string id;
  std::string label;
  std::string path;
  std::string version;
  std::string error;
  bool ok = false;
  std::vector<std::string> accels;
  std::size_t arch_count = 0;  // items of "archs"; 0 when it is not a list
  bool removable = false;      // "detected" is exactly false: the user added it
};

QemuInstall read_qemu_install(const nlohmann::json& item);
// Every item of "installs", in order, whatever its type.
std::vector<QemuInstall> all_qemu_installs(const nlohmann::json& host);
// The items that are objects whose "ok" is the boolean true, in order.
std::vector<QemuInstall> working_qemu_installs(const nlohmann::json& host);

// The "QEMU" group's description.
std::string qemu_group_description(bool flatpak, const QemuInstall* first_working);
// The body of "No working QEMU was found".
std::string no_qemu_warning_body(bool flatpak);
// "{label}", or "{label} · {version}" for a working build.
std::string qemu_install_title(const QemuInstall& build);
// "{path}\nAccelerators: {} · {n} architecture(s)" for a working build,
// "{path}\n{error}" otherwise.
std::string qemu_install_subtitle(const QemuInstall& build);
// The choices of "QEMU for new virtual machines": id, "{label} ({version})".
ComboOptions default_install_choices(const std::vector<QemuInstall>& working);
// The settings' "default_install" when a choice has it, else the build the engine
// uses while none is set (the host record's "default_install"), else the first choice's value.
std::string default_install_current(const nlohmann::json& settings, const nlohmann::json& host,
                                    const ComboOptions& choices);
// The fraction shown by the activity's bar: clamped to 0..1 (NaN shows empty).
double activity_fraction(double progress);

// The notice after POST "api/installs" answered (none: a notice left from earlier
// is cleared).
std::optional<SettingsNotice> added_qemu_notice(const nlohmann::json& reply);

// The reply of GET "api/installs/setup", read member by member.
struct InstallSetup {
  bool can_run = false;
  std::string tool;
  std::string command;
  std::string reason;
};
InstallSetup read_install_setup(const nlohmann::json& reply);

// The texts of the two offer dialogs ("Install QEMU?" and the can't-install one).
struct InstallOfferText {
  bool can_run = false;
  std::string text;
  std::string secondary;
  std::string accept_label;  // "Install" or "OK"
};
InstallOfferText install_offer_text(const InstallSetup& setup);

// "Installing QEMU: {message}" (or "Installing QEMU…") with the job's progress.
QemuActivity installing_activity(const Job& job);
// The notice at the end of an installation; none after a finished one.
std::optional<SettingsNotice> install_end_notice(const Job& job);
// The secondary text of the card's "Corrivan couldn't install QEMU" after a job
// that did not end "done".
std::string install_failure_text(const Job& job);

}  // namespace cv
