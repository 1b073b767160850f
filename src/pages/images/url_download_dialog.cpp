/*
 * Shows a form with an address and a file name, fills in the name from the address as it is typed,
 * and sends both to the engine. Each change of the address proposes a new name until the user
 * edits the name, which sets a flag that stops the proposals. The button's handler owns the shared
 * state while the entries' handlers hold it weakly. The dialog closes without waiting for the
 * answer, so a failed start is told over the main window.
 */
#include "pages/images/url_download_dialog.hpp"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/window.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "pages/images/image_list_rules.hpp"
#include "pages/images/url_download.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"
#include "ui/form_dialog.hpp"
#include "ui/rows.hpp"

namespace cv {
namespace {

void update_url_download_dialog(UrlDialog& dialog) {
  if (dialog.name_edited) return;
  dialog.save_as->set_text(proposed_file_name(std::string(dialog.url->get_text())));
  // set_text emits the same changed signal as typing and so runs note_file_name_edited. Clearing
  // the flag afterwards keeps the next address change free to propose again.
  dialog.name_edited = false;  // the proposal itself is no edit
}

// An entry's keyboard focus sits on its text delegate, never on the entry itself.
bool entry_has_focus(Gtk::Entry& entry) {
  GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(entry.gobj()));
  return text && gtk_widget_has_focus(GTK_WIDGET(text));
}

// The changed signal doesn't say who made the change. Keyboard focus tells them apart: while the
// user types in the URL entry, a change to "Save as" comes from the proposal.
void note_file_name_edited(UrlDialog& dialog) {
  if (entry_has_focus(*dialog.save_as)) dialog.name_edited = true;
}

// Only a failure is reported here. The shell is held weakly, so an answer that comes after it has
// gone is dropped.
void download_from_url(EngineClient client, std::string url, std::string file_name, std::weak_ptr<PageShell> shell) {
  run_on_worker(
      [client = std::move(client), url = std::move(url), file_name = std::move(file_name)] {
        return start_url_download_call(client, url, file_name);
      },
      [shell = std::move(shell)](Result<Job> reply) {
        auto held = shell.lock();
        if (!reply.ok() && held)
          show_error_dialog(held->window(), "Corrivan couldn't start the download", reply.error().message);
      });
}

// Both texts are trimmed before the check, so the values tested are the values sent. Without an
// engine nothing is sent, yet the dialog still closes.
void on_url_download_clicked(UrlDialog& dialog) {
  std::string url(trim_white_space(std::string(dialog.url->get_text())));
  std::string file_name(trim_white_space(std::string(dialog.save_as->get_text())));
  if (!url_download_accepted(url, file_name)) return;  // the dialog stays as it is
  if (std::optional<EngineClient> client = dialog.context.model->engine())
    download_from_url(std::move(*client), std::move(url), std::move(file_name), dialog.context.shell);
  dialog.window->close();
}

}  // namespace

std::shared_ptr<UrlDialog> show_url_download_dialog(PageContext context) {
  auto dialog = std::make_shared<UrlDialog>();
  dialog->context = std::move(context);
  Gtk::Widget* group = preferences_group("", "Corrivan saves it in its images folder.");
  auto url = entry_row("URL", "", "", "https://…/image.qcow2");
  url.control->add_css_class("monospace");
  url.control->set_width_chars(30);
  auto save_as = entry_row("Save as", "", "", "image.qcow2");
  save_as.control->add_css_class("monospace");
  adw::group_add(*group, *url.row);
  adw::group_add(*group, *save_as.row);
  dialog->url = url.control;
  dialog->save_as = save_as.control;

  FormDialog frame = form_dialog(*dialog->context.shell->window(), "Download from a URL", "Download", *group);
  dialog->window = frame.window;
  dialog->download = frame.action;
  // The entries' handlers take this weak pointer, and the button's handler below takes the strong
  // one. That single owner keeps the state alive after the caller lets go of the returned pointer.
  std::weak_ptr<UrlDialog> weak = dialog;
  url.control->signal_changed().connect([weak] {
    if (auto d = weak.lock()) update_url_download_dialog(*d);
  });
  save_as.control->signal_changed().connect([weak] {
    if (auto d = weak.lock()) note_file_name_edited(*d);
  });
  frame.action->signal_clicked().connect([dialog] { on_url_download_clicked(*dialog); });
  present_form_dialog(frame, *url.control);
  return dialog;
}

}  // namespace cv
