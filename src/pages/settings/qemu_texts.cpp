/*
 * Turns the engine's JSON and job records into the values and strings the QEMU page and its
 * operations show. Host facts pass through read_qemu_install into the full and working lists, and
 * from there into titles, subtitles and combo choices. Replies and jobs become notices, offers or
 * activities, and an empty optional means there is nothing to announce. Absent texts become empty
 * strings, so later code tests for emptiness rather than presence. The functions keep no state, so
 * they can be called in any order.
 */
#include "pages/settings/qemu_texts.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/records/job.hpp"
#include "engine/records/json_members.hpp"

namespace cv {

namespace {

// Ends with a space because both descriptions that use it append another sentence.
const char* const kFinds = "Corrivan finds QEMU on its own: on PATH and in the usual places. ";

// Changes only the bytes a to z, independent of locale: "kvm" becomes "KVM", and digits or UTF-8
// bytes pass through.
std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  // The separator goes in once out has text: "KVM" and "TCG" with ", " give "KVM, TCG", and an
  // empty list gives "".
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

}  // namespace

// With nothing stored the answer is false, so a first activity counts as new. Absent progress and
// 0.0 differ, because only the latter draws a bar.
bool same_activity(const std::optional<QemuActivity>& stored, const QemuActivity& next) {
  if (!stored || stored->text != next.text) return false;
  if (!stored->progress && !next.progress) return true;
  // NaN compares unequal to everything, itself included.
  return stored->progress && next.progress && *stored->progress == *next.progress;
}

QemuInstall read_qemu_install(const nlohmann::json& item) {
  QemuInstall build;
  build.id = json_text(item, "id").value_or("");
  build.label = json_text(item, "label").value_or("");
  build.path = json_text(item, "path").value_or("");
  build.version = json_text(item, "version").value_or("");
  build.error = json_text(item, "error").value_or("");
  build.ok = json_true(item, "ok");
  build.accels = json_text_items(item, "accels");
  build.arch_count = json_array_member(item, "archs").size();
  // Compares an optional with false, so a missing "detected" is not equal and the build gets no
  // Remove button.
  build.removable = json_bool(item, "detected") == false;
  return build;
}

std::vector<QemuInstall> all_qemu_installs(const nlohmann::json& host) {
  std::vector<QemuInstall> out;
  for (const nlohmann::json& item : json_array_member(host, "installs")) out.push_back(read_qemu_install(item));
  return out;
}

std::vector<QemuInstall> working_qemu_installs(const nlohmann::json& host) {
  std::vector<QemuInstall> out;
  // The list is a temporary kept alive for the whole loop, so its items can be moved out rather
  // than copied.
  for (QemuInstall& build : all_qemu_installs(host))
    if (build.ok) out.push_back(std::move(build));
  return out;
}

std::string qemu_group_description(bool flatpak, const QemuInstall* first_working) {
  if (flatpak) {
    // With a working version "9.1" the sentence starts "QEMU 9.1 is built into"; with none it
    // starts "QEMU is built into".
    const std::string name = first_working ? "QEMU " + first_working->version : "QEMU";
    return name +
           " is built into this edition of Corrivan, for x86-64, i386, ARM64, ARM, RISC-V 64 and PowerPC 64 "
           "virtual machines. It updates with the app.";
  }
  // The conversion is needed because two C strings can't be joined with +.
  if (first_working) return std::string(kFinds) + "Look again after installing or updating it, or add one with Add QEMU.";
  return std::string(kFinds) +
         "Install it from here, or look again after installing it yourself, or add one with Add QEMU.";
}

std::string no_qemu_warning_body(bool flatpak) {
  return flatpak ? "Corrivan's built-in QEMU didn't start. Reinstall Corrivan."
                 : "Install QEMU, or install it yourself and choose Look again.";
}

std::string qemu_install_title(const QemuInstall& build) {
  return build.ok ? build.label + " \u00B7 " + build.version : build.label;
}

std::string qemu_install_subtitle(const QemuInstall& build) {
  // A failing build shows its error in place of accelerators and architecture count.
  if (!build.ok) return build.path + "\n" + build.error;
  std::vector<std::string> accels;
  for (const std::string& a : build.accels) accels.push_back(upper_ascii(a));
  const std::string accel_text = accels.empty() ? "none" : joined(accels, ", ");
  // For accelerators "kvm" and "tcg" and one architecture, the second line reads "Accelerators:
  // KVM, TCG · 1 architecture"; a count of 0 takes the plural.
  return build.path + "\nAccelerators: " + accel_text + " \u00B7 " + std::to_string(build.arch_count) + " " +
         (build.arch_count == 1 ? "architecture" : "architectures");
}

ComboOptions default_install_choices(const std::vector<QemuInstall>& working) {
  ComboOptions choices;
  // The id comes first because it is the value saved and compared; the second part is only shown.
  for (const QemuInstall& build : working) choices.emplace_back(build.id, build.label + " (" + build.version + ")");
  return choices;
}

std::string default_install_current(const nlohmann::json& settings, const nlohmann::json& host,
                                    const ComboOptions& choices) {
  auto offered = [&](const std::string& id) {
    return std::any_of(choices.begin(), choices.end(), [&](const auto& choice) { return choice.first == id; });
  };
  const std::string wanted = json_text(settings, "default_install").value_or("");
  // A saved id whose build no longer works isn't among the choices and falls through. With "a"
  // saved, choices "b" and "c", and engine default "c", the result is "c".
  if (offered(wanted)) return wanted;
  const std::string engine_default = json_text(host, "default_install").value_or("");
  if (!engine_default.empty() && offered(engine_default)) return engine_default;
  return choices.empty() ? std::string() : choices.front().first;
}

double activity_fraction(double progress) {
  // Handled first because clamp's comparisons are false for NaN and would let it through.
  // Otherwise 1.5 becomes 1.0 and -0.2 becomes 0.0.
  if (std::isnan(progress)) return 0.0;
  return std::clamp(progress, 0.0, 1.0);
}

std::optional<SettingsNotice> added_qemu_notice(const nlohmann::json& reply) {
  // Tested before "ok", so a reply with both true is announced as already listed.
  if (json_true(reply, "existing")) return SettingsNotice{"Already listed", NoticeKind::Info, "Corrivan already uses that QEMU."};
  if (json_true(reply, "ok")) return std::nullopt;
  const std::string error = json_text(reply, "error").value_or("");
  // Reached whenever "ok" isn't true, including when it is absent.
  return SettingsNotice{"That QEMU didn't run", NoticeKind::Warning,
                        error.empty() ? "Corrivan couldn't start it." : error};
}

InstallSetup read_install_setup(const nlohmann::json& reply) {
  InstallSetup setup;
  setup.can_run = json_true(reply, "can_run");
  setup.tool = json_text(reply, "tool").value_or("");
  setup.command = json_text(reply, "command").value_or("");
  // Read only for a refusal, so reason stays empty when the install can run.
  if (!setup.can_run) setup.reason = json_text(reply, "reason").value_or("");
  return setup;
}

InstallOfferText install_offer_text(const InstallSetup& setup) {
  InstallOfferText offer;
  offer.can_run = setup.can_run;
  if (setup.can_run) {
    offer.text = "Install QEMU?";
    offer.secondary = "Corrivan installs QEMU with " + setup.tool + ". Your computer asks for your password first.\n\n" +
                      setup.command;
    offer.accept_label = "Install";
  } else {
    offer.text = "Corrivan can't install QEMU here";
    // Without a command the reason stands alone, avoiding a "The command:" label with nothing
    // after it.
    offer.secondary = setup.command.empty() ? setup.reason : setup.reason + "\n\nThe command: " + setup.command;
    offer.accept_label = "OK";
  }
  return offer;
}

QemuActivity installing_activity(const Job& job) {
  QemuActivity activity;
  // An empty message counts as none. "Unpacking" gives "Installing QEMU: Unpacking".
  activity.text = job.message && !job.message->empty() ? "Installing QEMU: " + *job.message : "Installing QEMU\u2026";
  // Passed on unclamped; activity_fraction limits it when the bar is drawn.
  activity.progress = job.progress;
  return activity;
}

std::optional<SettingsNotice> install_end_notice(const Job& job) {
  if (job.state == "cancelled") return SettingsNotice{"QEMU wasn't installed", NoticeKind::Info, "The installation was cancelled."};
  if (job.state == "failed") return SettingsNotice{"QEMU wasn't installed", NoticeKind::Error, install_failure_text(job)};
  // Any state other than "cancelled" or "failed" gives no notice.
  return std::nullopt;
}

std::string install_failure_text(const Job& job) {
  return job.message && !job.message->empty() ? *job.message : "The installation failed.";
}

}  // namespace cv
