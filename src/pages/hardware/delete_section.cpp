// Delete: the confirmation window and the deletion, with or without the
// machine's files; success shows the library.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>
#include <gtkmm/window.h>

#include <nlohmann/json.hpp>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/json_members.hpp"
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "shell/vm_actions_menu.hpp"
#include "ui/adw.hpp"
#include "ui/clipboard.hpp"
#include "ui/dialogs.hpp"
#include "ui/form_dialog.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

constexpr const char* kDeleteFailed = "Corrivan couldn't delete it";

// The machine's folder as the settings place it; empty when they don't say.
std::string machine_folder(const AppModel& model, const std::string& id) {
  JsonValuePtr settings = model.settings();
  // The predicate says yes to any text, so this function itself turns no folder down.
  auto folder = vm_folder_to_open(*settings, id, [](const std::string&) { return true; });
  return folder.value_or("");
}

// What the confirmation says happens to the files, for the switch as it is.
std::string files_outcome_text(const AppModel& model, const std::string& id, bool delete_files) {
  const std::string folder = machine_folder(model, id);
  if (delete_files)
    return folder.empty() ? "It's removed from the library, and its folder is deleted. Disks outside that folder stay."
                          : "It's removed from the library, and its folder " + folder +
                                " is deleted. Disks outside that folder stay.";
  // The time isn't known until the deletion happens, so only the fixed start of the new name is
  // shown: for the id "vm7" that is "vm7.removed-", and the sentence describes the rest.
  const std::string kept = id + ".removed-";
  return folder.empty() ? "It's removed from the library. Its files are kept: its folder is renamed " + kept +
                              " followed by the time it's deleted."
                        : "It's removed from the library. Its files are kept: its folder " + folder + " is renamed " +
                              kept + " followed by the time it's deleted.";
}

// Where the engine kept the files; none when it deleted them or didn't say.
std::optional<std::string> kept_folder(const std::string& reply) {
  // With exceptions off, malformed text parses to a discarded value instead of throwing, which
  // matters because the deletion has already succeeded by now.
  return json_filled_text(Json::parse(reply, nullptr, false), "kept_in");
}

// Without a kept folder the library alone is shown. With one, a notice gives its path, since the
// machine's own page is no longer there to lead to it.
void show_library_after_deletion(PageShell& shell, const std::string& name, const std::string& reply) {
  std::optional<std::string> kept = kept_folder(reply);
  if (!kept) return shell.show(Route::home());
  ViewNotice notice;
  notice.title = name + " was deleted";
  notice.body = "Its files are kept in " + *kept + ".";
  // The folder is captured by value because the button can be pressed long after this function has
  // returned.
  notice.action = NoticeAction{"Show in Files", std::make_shared<std::function<void()>>([folder = *kept] {
                                 open_in_default_app(folder);
                               })};
  shell.show_with_notice(Route::home(), std::move(notice));
}

void delete_vm(HardwareView& view, bool delete_files) {
  // Refuses at once, before anything is queued. The engine is asked for again at the request's
  // turn, because it can go away while earlier saves run.
  if (refuse_without_engine(view, kDeleteFailed)) return;
  // Behind the saves still on their way, so none of them meets a machine that is gone.
  queue_request(view, [delete_files](const HardwareViewPtr& v, RequestQueue::Done done) {
    // The guard holds the queue's done callback, so the early return below also ends this turn.
    // Once the worker starts, release() passes the callback on and `later` ends the turn after the
    // reply is handled, keeping the next request back until then.
    FinishGuard guard(std::move(done));
    std::optional<EngineClient> client = turn_client(*v, kDeleteFailed);
    if (!client) return;
    run_on_worker(
        [client = std::move(*client), path = vm_delete_path(v->vm_id, delete_files)]() mutable {
          return delete_vm_call(std::move(client), std::move(path));
        },
        [v, finish = guard.release()](Result<std::string> result) {
          FinishGuard later(finish);
          if (!result.ok()) {
            show_view_notice(*v, NoticeKind::Error, kDeleteFailed, result.error().message, true);
            return;
          }
          // The user may have left the page while the deletion ran; a detached view then leaves
          // the shell on whatever it shows now.
          if (v->attached) show_library_after_deletion(*v->context.shell, v->summary.name, result.value());
        });
  });
}

void show_delete_vm_dialog(HardwareView& view) {
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  // False matches the switch, which starts off, so keeping the files is the default and the text
  // agrees with it from the start.
  auto* text = Gtk::make_managed<Gtk::Label>(files_outcome_text(*view.context.model, view.vm_id, false));
  text->set_xalign(0);
  text->set_wrap(true);
  // A folder path can be one long run without spaces, so lines may also break inside a word.
  text->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  text->set_max_width_chars(30);
  body->append(*text);
  Gtk::Widget* group = preferences_group("", "");
  auto files = switch_row("Also delete its disk files and NVRAM from its folder", "", false);
  adw::group_add(*group, *files.row);
  body->append(*group);
  // Rewrites the text at each change of the switch, so the outcome described is the one the Delete
  // button will carry out. The handler takes the model and the id rather than the view, so it
  // doesn't depend on the view still being there.
  files.control->property_active().signal_changed().connect(
      [text, files_switch = files.control, model = view.context.model, id = view.vm_id] {
        text->set_text(files_outcome_text(*model, id, files_switch->get_active()));
      });

  FormDialog dialog = form_dialog(*view.context.shell->window(), "Delete " + view.summary.name + "?", "Delete",
                                  *body, FormAction::Destructive);
  Gtk::Switch* files_switch = files.control;
  dialog.action->signal_clicked().connect([window = dialog.window, files_switch, weak = view.self_ref] {
    // Read before close(), which may take the switch down with the window.
    const bool delete_files = files_switch->get_active();
    window->close();
    // The dialog holds only a weak reference. If the view has gone or was detached while the
    // window was open, the click deletes nothing.
    if (auto v = weak.lock(); v && v->attached) delete_vm(*v, delete_files);
  });
  present_form_dialog(dialog, *files.control);
}

}  // namespace

void build_delete_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "delete", "Delete", "", nullptr);
  Gtk::ListBoxRow* row =
      action_row("Delete virtual machine", "Removes it from the library. You choose whether its files are kept.");
  auto* button = Gtk::make_managed<Gtk::Button>("Delete virtual machine…");
  button->set_valign(Gtk::Align::CENTER);
  button->add_css_class("destructive-action");
  // The running state is read once, as the section is built, so the button keeps this state until
  // the section is built again.
  if (view.running) {
    button->set_sensitive(false);
    button->set_tooltip_text("Stop the virtual machine first");
  }
  // A weak reference, so the button's handler doesn't keep the view alive.
  button->signal_clicked().connect([weak = view.self_ref] {
    if (auto v = weak.lock(); v && v->attached) show_delete_vm_dialog(*v);
  });
  adw::row_add_suffix(*row, *button);
  adw::group_add(*group, *row);
}

}  // namespace cv
