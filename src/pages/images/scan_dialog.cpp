/*
 * Builds a two-choice dialog, keeps its widgets and chosen folder in one shared ScanDialog, and
 * turns the choice into the request body for the page's scan. The folder chooser writes its answer
 * into that state, and "Start scan" reads it back. The start button's handler owns the state; the
 * folder handlers and the page are reached through weak references, so a late chooser answer or a
 * page that has gone is passed over.
 */
#include "pages/images/scan_dialog.hpp"

#include <giomm/file.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/window.h>
#include <nlohmann/json.hpp>

#include "pages/images/folder_chooser.hpp"
#include "pages/images/images_page.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/form_dialog.hpp"
#include "ui/handlers.hpp"
#include "ui/rows.hpp"

namespace cv {
namespace {

Gtk::CheckButton* row_check(Gtk::ListBoxRow& row, const std::string& title) {
  (void)title;  // the row it activates labels it with its title
  auto* check = Gtk::make_managed<Gtk::CheckButton>();
  adw::row_add_prefix(row, *check);
  // A click anywhere on the row now acts on its check button, not just a click on the small mark.
  adw::row_set_activatable_widget(row, check);
  return check;
}

}  // namespace

std::shared_ptr<ScanDialog> show_image_scan_dialog(std::weak_ptr<ImagesPage> page, Gtk::Window& parent) {
  auto dialog = std::make_shared<ScanDialog>();
  dialog->page = std::move(page);

  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  auto* intro = Gtk::make_managed<Gtk::Label>(
      "Corrivan looks for ISOs, cloud images, disk images and firmware, and lists the folders that hold them.");
  intro->set_xalign(0);
  intro->set_wrap(true);
  intro->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  intro->set_max_width_chars(30);
  form->append(*intro);

  Gtk::Widget* group = preferences_group("", "");
  const std::string everywhere_title = "Everywhere Corrivan knows to look";
  dialog->everywhere_row = action_row(
      everywhere_title, "Your home, Desktop and Downloads folders, Corrivan's data folder and the image folders.");
  dialog->everywhere = row_check(*dialog->everywhere_row, everywhere_title);
  dialog->everywhere->set_active(true);
  const std::string chosen_title = "A folder I choose";
  dialog->chosen_row = action_row(chosen_title, "Choose a folder");
  dialog->chosen = row_check(*dialog->chosen_row, chosen_title);
  // Grouping makes the two checks exclusive, like radio buttons: setting one clears the other.
  // That is why the response handler needs to look at just the first.
  dialog->chosen->set_group(*dialog->everywhere);
  auto* choose = Gtk::make_managed<Gtk::Button>("Choose…");
  choose->set_valign(Gtk::Align::CENTER);
  adw::row_add_suffix(*dialog->chosen_row, *choose);
  adw::group_add(*group, *dialog->everywhere_row);
  adw::group_add(*group, *dialog->chosen_row);
  form->append(*group);

  FormDialog frame = form_dialog(parent, "Scan for images", "Start scan", *form);
  dialog->window = frame.window;
  dialog->start = frame.action;
  // The window's buttons hold the dialog's state, so it lives as long as they do.
  std::weak_ptr<ScanDialog> weak = dialog;
  // Parent is captured by reference and used again at each click, so it has to outlive this
  // dialog. The state is captured weakly, leaving ownership with the start button's handler.
  choose->signal_clicked().connect([weak, &parent] {
    choose_folder(parent, "Choose a folder", [weak](const Glib::RefPtr<Gio::File>& folder) {
      if (auto d = weak.lock()) scan_dialog_folder_chosen(*d, folder);
    });
  });
  // This strong capture keeps the ScanDialog alive after the caller drops the returned pointer.
  // Made weak, the state could vanish while the window is still open.
  frame.action->signal_clicked().connect([dialog] { on_scan_dialog_response(*dialog); });
  // Its choices start set to a scan that works: Enter starts it.
  present_form_dialog(frame, *frame.action);
  return dialog;
}

// The path goes into the subtitle, the state and the choice together, so what is shown is what
// will be sent. On an error with text just the subtitle changes: a folder chosen earlier stays in
// dialog.folder.
void scan_dialog_folder_chosen(ScanDialog& dialog, const Glib::RefPtr<Gio::File>& folder) {
  auto path = chooser_file_path(folder);
  if (path.ok()) {
    adw::row_set_subtitle_text(*dialog.chosen_row, path.value());
    dialog.folder = path.value();
    dialog.chosen->set_active(true);
  } else if (!path.error().empty()) {
    adw::row_set_subtitle_text(*dialog.chosen_row, path.error());
  }
}

// The empty object stands for scanning everywhere; a chosen folder /srv/isos gives {"roots":
// ["/srv/isos"]}. The window closes once a body is built, even if the page has gone and no scan
// starts.
void on_scan_dialog_response(ScanDialog& dialog) {
  nlohmann::json body = nlohmann::json::object();
  if (!dialog.everywhere->get_active()) {
    if (dialog.folder.empty()) return;  // nothing chosen yet: the dialog stays
    // Spelled as an array so that a single folder is still sent as a list of one.
    body["roots"] = nlohmann::json::array({dialog.folder});
  }
  std::shared_ptr<ImagesPage> page = dialog.page.lock();
  if (page) page->start_image_scan(std::move(body));  // nothing is sent without an engine
  dialog.window->close();
}

}  // namespace cv
