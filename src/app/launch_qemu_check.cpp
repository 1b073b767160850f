// Kept apart from the other launchers: its future belongs to the settings, so
// this file links only into programs that offer the QEMU check.
#include <gtkmm/button.h>

#include "app/spawn_on_main.hpp"
#include "shell/launchers.hpp"

namespace cv {

void spawn_qemu_check(Gtk::Button& button, const std::string& label, std::uint32_t tries) {
  std::optional<EngineClient> client = engine_client(*app());
  if (!client) return;
  button.set_sensitive(false);
  bool resave = false;
  if (label == "Look again") {
    button.set_label("Looking…");
    resave = true;
  }
  button.reference();  // held until the check's follow-up has run
  Glib::RefPtr<Gtk::Button> held = Glib::make_refptr_for_instance<Gtk::Button>(&button);
  spawn_on_main([client = std::move(*client), tries, resave, held, label]() mutable {
    recheck_qemu(std::move(client), tries, resave, std::move(held), std::move(label), [] {
      if (has_app()) spawn_engine_refresh(*app());
    });
  });
}

}  // namespace cv
