// Delete: the confirmation window and the deletion, with or without the
// machine's files; success shows the library.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/window.h>

#include "app/app_state.hpp"
#include "app/router.hpp"
#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

constexpr const char* kDeleteFailed = "Corrivan couldn't delete it";

void delete_vm(HardwareView& view, bool delete_files) {
  if (refuse_without_engine(view, kDeleteFailed)) return;
  // Behind the saves still on their way, so none of them meets a machine that is gone.
  queue_request(view, [delete_files](const HardwareViewPtr& v, RequestQueue::Done done) {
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
          if (v->attached) show_view(*app(), Route::home());
        });
  });
}

void show_delete_vm_dialog(HardwareView& view) {
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  body->set_margin_top(18);
  body->set_margin_bottom(18);
  body->set_margin_start(18);
  body->set_margin_end(18);
  auto* text = Gtk::make_managed<Gtk::Label>("It's removed from the library.");
  text->set_xalign(0);
  text->set_wrap(true);
  text->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  text->set_max_width_chars(30);
  body->append(*text);
  Gtk::Widget* group = preferences_group("", "");
  auto files = switch_row("Also delete its disk files and NVRAM from its folder", "", false);
  adw::group_add(*group, *files.row);
  body->append(*group);

  Gtk::Window* window = adw::window_new();
  const std::string title = "Delete " + view.summary.name + "?";
  window->set_title(title);
  window->set_modal(true);
  window->set_transient_for(*app()->window);
  window->set_default_size(520, -1);
  window->set_destroy_with_parent(true);

  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  Gtk::Widget* header = adw::header_bar_new();
  adw::header_bar_set_show_start_title_buttons(*header, false);
  adw::header_bar_set_show_end_title_buttons(*header, false);
  adw::header_bar_set_title_widget(*header, adw::window_title_new(title, ""));
  auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
  close_window_on_click(*cancel, *window);
  adw::header_bar_pack_start(*header, *cancel);
  auto* confirm = Gtk::make_managed<Gtk::Button>("Delete");
  confirm->add_css_class("destructive-action");
  Gtk::Switch* files_switch = files.control;
  confirm->signal_clicked().connect([window, files_switch, weak = view.self_ref] {
    const bool delete_files = files_switch->get_active();
    window->close();
    if (auto v = weak.lock(); v && v->attached) delete_vm(*v, delete_files);
  });
  adw::header_bar_pack_end(*header, *confirm);
  content->append(*header);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_propagate_natural_height(true);
  scroll->set_max_content_height(640);
  scroll->set_child(*body);
  content->append(*scroll);
  adw::window_set_content(*window, content);
  window->set_default_widget(*confirm);
  close_on_escape(*window);
  window->present();
}

}  // namespace

void build_delete_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "delete", "Delete", "", nullptr);
  Gtk::ListBoxRow* row =
      action_row("Delete virtual machine", "Removes it from the library. You choose whether its files are kept.");
  auto* button = Gtk::make_managed<Gtk::Button>("Delete virtual machine…");
  button->set_valign(Gtk::Align::CENTER);
  button->add_css_class("destructive-action");
  if (view.running) {
    button->set_sensitive(false);
    button->set_tooltip_text("Stop the virtual machine first");
  }
  button->signal_clicked().connect([weak = view.self_ref] {
    if (auto v = weak.lock(); v && v->attached) show_delete_vm_dialog(*v);
  });
  adw::row_add_suffix(*row, *button);
  adw::group_add(*group, *row);
}

}  // namespace cv
