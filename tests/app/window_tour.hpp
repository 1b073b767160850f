#pragma once
// A walk through every page, machine tab (stopped and running), wizard step and
// dialog of the window, against the real engine, calling a check at each stop with
// the window (or dialog) on screen. The accessible-name tests walk it twice: once
// reading GTK's own accessible properties, once reading what AT-SPI reports.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtkmm.h>

#include "app/page_builders.hpp"
#include "daemon/engine_fixture.hpp"
#include "pages/images/scan_dialog.hpp"
#include "pages/images/url_download_dialog.hpp"
#include "pages/new_vm/new_vm_page.hpp"
#include "pages/settings/network_page.hpp"
#include "pages/settings/settings_window.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"
#include "support/main_loop.hpp"
#include "ui/about_window.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"
#include "ui/shown_text.hpp"

namespace cvtest {

// What the walk looks at: the widget on screen (the main window or a dialog) and where it is.
using TourCheck = std::function<void(GtkWidget* shown, const std::string& where)>;

inline constexpr const char* kTourMachine = "named";

// A stopped machine with a disk and a forwarded Remote Desktop port, so the Hardware
// and Overview tabs show their rows for them; `root` is the shell fixture's root.
inline void write_tour_machine(const std::string& root) {
  auto config = tiny_machine("Named", "00000000-0000-4000-8000-0000000ac001");
  const std::string disk = root + "/blank.img";
  std::ofstream(disk) << std::string(1 << 20, '\0');
  config["disks"] = {{{"id", "disk0"}, {"file", disk}, {"format", "raw"}}};
  config["nics"] = {{{"model", "e1000"},
                     {"forwards", {{{"label", ""}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 0},
                                    {"guest_port", 3389}}}}}};
  write_machine(root + "/data", kTourMachine, config);
}

// An installer disc in the library, so lists and file fields have something to show.
inline void write_tour_images(const std::string& root) {
  const std::string library = root + "/data/corrivan/images";
  std::filesystem::create_directories(library);
  std::ofstream(library + "/installer.iso") << std::string(1 << 16, '\0');
}

inline std::string tour_machine_state() {
  const auto& vms = cv::app()->model->machines();
  auto it = vms.find(kTourMachine);
  return it == vms.end() ? std::string() : std::string(it->second.state.wire());
}

inline Gtk::Widget* tour_find(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& pred) {
  if (pred(root)) return &root;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (Gtk::Widget* found = tour_find(*c, pred)) return found;
  return nullptr;
}

// The visible windows other than the main window (dialogs, the About window).
inline std::vector<Gtk::Window*> tour_dialogs() {
  std::vector<Gtk::Window*> out;
  for (Gtk::Window* w : Gtk::Window::list_toplevels())
    if (w != cv::app()->window && w->get_visible()) out.push_back(w);
  return out;
}

inline void tour_close_dialogs() {
  for (Gtk::Window* w : tour_dialogs()) gtk_window_destroy(w->gobj());
  pump_for(std::chrono::milliseconds(100));
}

// Checks each dialog open now, then closes them all.
inline void tour_check_dialogs(const TourCheck& check, const std::string& where) {
  pump_for(std::chrono::milliseconds(200));
  for (Gtk::Window* dialog : tour_dialogs()) check(GTK_WIDGET(dialog->gobj()), where + ": " + std::string(dialog->get_title()));
  tour_close_dialogs();
}

// Presses the mapped button labelled `label` on the window and checks the dialog titled `title` it opens.
inline void tour_dialog_of(const std::string& label, const std::string& title, const TourCheck& check) {
  SCOPED_TRACE(title);
  Gtk::Button* opener = nullptr;
  ASSERT_TRUE(pump_until([&] {
    opener = dynamic_cast<Gtk::Button*>(tour_find(*cv::app()->window, [&](Gtk::Widget& w) {
      auto* b = dynamic_cast<Gtk::Button*>(&w);
      if (!b || !b->get_mapped() || dynamic_cast<Gtk::MenuButton*>(&w)) return false;
      return std::string(b->get_label()) == label ||
             tour_find(*b, [&](Gtk::Widget& l) { return shown_text(l) == label; }) != nullptr;
    }));
    return opener != nullptr;
  })) << label;
  g_signal_emit_by_name(opener->gobj(), "clicked");
  ASSERT_TRUE(pump_until([&] {
    for (Gtk::Window* w : tour_dialogs())
      if (std::string(w->get_title()) == title) return true;
    return false;
  }));
  tour_check_dialogs(check, "the dialog");
}

// The library, every machine tab stopped and running, and the machine's dialogs.
inline void tour_machine_pages(const TourCheck& check) {
  GtkWidget* window = GTK_WIDGET(cv::app()->window->gobj());
  ASSERT_TRUE(pump_until([] { return tour_machine_state() == "stopped"; }));
  check(window, "the library");
  for (const bool run : {false, true}) {
    if (run) {
      cv::show_view(*cv::app(), cv::Route::home());
      cv::spawn_power_action(*cv::app(), kTourMachine, "start");
      ASSERT_TRUE(pump_until([] { return tour_machine_state() == "running"; }, std::chrono::seconds(60)));
      check(window, "the library with a running machine");
    }
    for (const std::string tab : {"overview", "console", "hardware", "snapshots", "logs", "monitor", "transfer"}) {
      cv::show_view(*cv::app(), cv::Route::vm(kTourMachine, tab));
      pump_for(std::chrono::milliseconds(300));
      check(window, "the machine page, tab " + tab + (run ? ", running" : ", stopped"));
      if (run) continue;
      if (tab == "snapshots") tour_dialog_of("Take snapshot\u2026", "Take a snapshot", check);
      if (tab == "transfer") {
        tour_dialog_of("Clone\u2026", "Clone this virtual machine", check);
        tour_dialog_of("Export\u2026", "Export this virtual machine", check);
      }
      if (tab == "hardware") tour_dialog_of("Delete virtual machine\u2026", "Delete Named?", check);
    }
  }
  cv::show_force_stop_dialog(cv::app()->window, "Named", [] {});
  tour_check_dialogs(check, "the force-stop question");
  cv::spawn_power_action(*cv::app(), kTourMachine, "stop");
  EXPECT_TRUE(pump_until([] { return tour_machine_state() == "stopped"; }, std::chrono::seconds(60)));

  cv::show_about_window(*cv::app()->window);
  tour_check_dialogs(check, "the About window");
  cv::show_error_dialog(cv::app()->window, "Corrivan couldn't do that", "Because.");
  tour_check_dialogs(check, "an error");
}

inline std::shared_ptr<cv::NewVmWizard> tour_wizard() {
  return std::dynamic_pointer_cast<cv::NewVmWizard>(cv::app()->current_page.get());
}

// The Images page and its dialogs, the Import page, every wizard step with each
// template's form, and the settings window's pages with the password dialog.
inline void tour_other_pages(const TourCheck& check) {
  GtkWidget* window = GTK_WIDGET(cv::app()->window->gobj());
  check(window, "the library without machines");

  cv::show_view(*cv::app(), cv::Route::images());
  pump_for(std::chrono::milliseconds(1500));
  check(window, "the Images page");
  cv::show_url_download_dialog(cv::page_context(*cv::app()));
  tour_check_dialogs(check, "the Images page");
  cv::show_image_scan_dialog({}, *cv::app()->window);
  tour_check_dialogs(check, "the Images page");

  cv::show_view(*cv::app(), cv::Route::import_page());
  pump_for(std::chrono::milliseconds(1000));
  check(window, "the Import page");

  cv::show_view(*cv::app(), cv::Route::new_vm());
  ASSERT_TRUE(pump_until([] {
    auto page = tour_wizard();
    return page && page->templates.has_value();
  }));
  auto wizard = tour_wizard();
  check(window, "the wizard's templates");
  ASSERT_FALSE(wizard->templates->empty());
  const std::vector<cv::TemplateDef> templates = *wizard->templates;
  for (const cv::TemplateDef& def : templates) {
    wizard->set_step(1);
    wizard->choose_template(def);
    ASSERT_TRUE(pump_until([&] { return wizard->form && wizard->step == 2; }));
    pump_for(std::chrono::milliseconds(200));
    check(window, "the wizard's form for " + def.id);
  }
  wizard->fill_sample_values();
  wizard->on_review_clicked();
  ASSERT_TRUE(pump_until([&] { return wizard->step == 3 && wizard->preview_text.has_value(); }));
  check(window, "the wizard's review");

  cv::SettingsStatePtr settings = cv::open_settings_window(cv::settings_context(*cv::app()));
  ASSERT_TRUE(settings);
  ASSERT_TRUE(pump_until([&] { return settings->pages.size() >= 3; }));
  pump_for(std::chrono::milliseconds(300));
  GtkWidget* settings_window = GTK_WIDGET(settings->window->gobj());
  for (Gtk::Widget* page : settings->pages) {
    cv::adw::preferences_window_set_visible_page_name(*settings->window, page->get_name());
    pump_for(std::chrono::milliseconds(200));
    check(settings_window, "the settings window, page " + std::string(page->get_name()));
  }
  cv::open_password_dialog(settings);
  pump_until([] { return tour_dialogs().size() >= 2; });
  for (Gtk::Window* dialog : tour_dialogs())
    if (std::string(dialog->get_title()) == "Password for other devices") check(GTK_WIDGET(dialog->gobj()), "the password dialog");
  tour_close_dialogs();
}

}  // namespace cvtest
