#pragma once
// Installing QEMU with the computer's package manager: the engine's offer, the
// confirmation, the install job and every end of it, from the QEMU page of the
// settings (reported in the window) and from the library's QEMU-missing card
// (reported on its button and in dialogs).

#include <nlohmann/json_fwd.hpp>

#include <glibmm/refptr.h>

#include "pages/settings/qemu_card.hpp"
#include "pages/settings/settings_window.hpp"

namespace Gtk {
class Button;
}

namespace cv {

struct Job;

// Where the flow started: the settings window, or the card's button; and what it
// runs against (the settings window's own context when it started there).
struct InstallOrigin {
  SettingsStatePtr settings;
  Glib::RefPtr<Gtk::Button> card_button;
  SettingsContext context;
};

// "Install QEMU…" of the QEMU page.
void on_install_qemu_clicked(SettingsStatePtr state);

// Asks the engine for its offer (GET "api/installs/setup") and shows it.
void offer_qemu_install(InstallOrigin origin, EngineClient client);
// The offer's dialog for a reply: "Install QEMU?" or "Corrivan can't install QEMU here".
void present_install_offer(const InstallOrigin& origin, const nlohmann::json& offer);
// Starts the installation job (POST "api/installs/setup") and follows it.
void run_qemu_install(InstallOrigin origin, EngineClient client);

// The installation's progress as the QEMU activity; a repeat of what shows is ignored.
void show_installing_qemu(const SettingsStatePtr& state, const Job& job);
// The end of the job: its notice, no activity, a refresh and a reload.
void on_qemu_install_done(const SettingsStatePtr& state, const Job& job);
// {"QEMU wasn't installed", Error, message}, then a reload.
void store_install_error(SettingsStatePtr state, std::string message);

}  // namespace cv
