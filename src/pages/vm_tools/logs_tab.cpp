/*
 * Shows the tail of one of two logs and keeps it current. The toggles and a GLib timer both call
 * fetch_log_tail, which asks the engine on a worker and hands the reply to show_log_tail. The
 * shared LogsTab carries the chosen kind and the fetching flag, which keeps requests from
 * overlapping.
 */
#include "pages/vm_tools/logs_tab.hpp"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <gtkmm/togglebutton.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "format/text_transforms.hpp"
#include "pages/vm_tools/display_text.hpp"
#include "pages/vm_tools/log_lines.hpp"
#include "ui/accessible.hpp"
#include "ui/weak_widget.hpp"

namespace cv {

namespace {

constexpr unsigned kRefreshMs = 2000;

// Owned by the GLib timeout and deleted by its destroy notify. It holds the tab's state strongly
// but the widget weakly, so the timer can notice that the widget is gone.
struct LogTimer {
  WeakWidget root;
  std::shared_ptr<LogsTab> tab;
};

gboolean refresh_log_tick(gpointer data) {
  auto* timer = static_cast<LogTimer*>(data);
  Glib::RefPtr<Gtk::Widget> root = timer->root.get();
  if (!root) return G_SOURCE_REMOVE;
  // A root with no parent has been taken out of the page, so polling ends for good. The first tick
  // comes one interval after building, and the tab must be attached by then.
  if (!root->get_root() && !root->get_parent()) return G_SOURCE_REMOVE;
  // Only a tab on screen asks the engine for anything.
  if (root->get_mapped()) fetch_log_tail(timer->tab);
  return G_SOURCE_CONTINUE;
}

Gtk::ToggleButton* kind_button(const char* label, const char* kind, const std::shared_ptr<LogsTab>& tab) {
  auto* button = Gtk::make_managed<Gtk::ToggleButton>(label);
  std::weak_ptr<LogsTab> weak = tab;
  button->signal_toggled().connect([button, kind, weak] {
    auto held = weak.lock();
    // Switching within the group toggles both buttons; only the one that became active may set the
    // kind and fetch.
    if (!held || !button->get_active()) return;
    held->kind = kind;
    fetch_log_tail(held);
  });
  return button;
}

}  // namespace

void show_log_tail(LogsTab& tab, const Result<nlohmann::json>& reply, const std::string& kind) {
  if (!reply.ok()) {
    // split_lines returns views into `message`, so the message must stay alive until they are
    // copied into strings below.
    const std::string message = display_text(reply.error().message);
    const std::vector<std::string_view> lines = split_lines(message);
    tab.text.show(std::vector<std::string>(lines.begin(), lines.end()));
    return;
  }
  std::vector<std::string> lines = reply_lines(reply.value());
  if (lines.empty()) lines.push_back(log_placeholder(kind));
  tab.text.show(std::move(lines));
}

void fetch_log_tail(const std::shared_ptr<LogsTab>& tab) {
  if (tab->fetching) return;  // the running request's reply refetches if the kind changed
  if (!tab->model) return;
  std::optional<EngineClient> client = tab->model->engine();
  if (!client) return;
  // This copy records what was asked for. If the user picks "serial" while "log" is loading, the
  // reply sees the difference and fetches again.
  const std::string kind = tab->kind;
  tab->fetching = true;
  run_on_worker([client = std::move(*client), path = vm_sub_path(tab->vm_id, kind + "?tail=2000")] {
                  return get_json_call(client, path);
                },
                [tab, kind](Result<nlohmann::json> reply) {
                  // Cleared before the refetch below, which would otherwise return at once at the
                  // fetching check.
                  tab->fetching = false;
                  // The user chose the other text meanwhile: this one is stale.
                  if (tab->kind != kind) {
                    fetch_log_tail(tab);
                    return;
                  }
                  show_log_tail(*tab, reply, kind);
                });
}

Gtk::Widget* build_logs_section(const AppModelPtr& model, const std::string& vm_id) {
  Gtk::Box* root = text_tab_column();

  ReadonlyText area = readonly_text_view();
  set_accessible_label(*area.view, "Log");
  auto tab = std::make_shared<LogsTab>(LogsTab{vm_id, "log", LineText(area), false, model});

  auto* switcher = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  switcher->add_css_class("linked");
  switcher->set_halign(Gtk::Align::START);
  Gtk::ToggleButton* qemu_log = kind_button("QEMU log", "log", tab);
  Gtk::ToggleButton* serial = kind_button("Serial console", "serial", tab);
  serial->set_group(*qemu_log);
  // The handlers are already connected, so activating this button starts the first request itself;
  // while that runs, the fetch below returns at once.
  qemu_log->set_active(true);
  switcher->append(*qemu_log);
  switcher->append(*serial);
  root->append(*switcher);
  root->append(*area.scrolled);

  fetch_log_tail(tab);
  g_timeout_add_full(G_PRIORITY_DEFAULT, kRefreshMs, &refresh_log_tick, new LogTimer{WeakWidget(*root), tab},
                     [](gpointer data) { delete static_cast<LogTimer*>(data); });
  return root;
}

}  // namespace cv
