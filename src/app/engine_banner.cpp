#include "app/engine_banner.hpp"

#include <glibmm/main.h>
#include <gtkmm/box.h>

#include "ui/notice.hpp"

namespace cv {

namespace {

constexpr const char* kReconnecting = "Reconnecting to Corrivan…";

// The pending show of the reconnecting notice; connected only while it waits.
sigc::connection& waiting_notice() {
  static sigc::connection pending;
  return pending;
}

void append_notice(AppState& state, Gtk::Box* notice) {
  notice->set_margin_top(12);
  notice->set_margin_start(24);
  notice->set_margin_end(24);
  state.banner_box->append(*notice);
}

// While the engine that was there is gone, the page and its header buttons (Start,
// the machine's menu, every form) would send to nobody: they are insensitive.
void set_engine_actions_sensitive(AppState& state, bool sensitive) {
  for (Gtk::Widget* area : {static_cast<Gtk::Widget*>(state.content_box), static_cast<Gtk::Widget*>(state.header_end)})
    if (area) area->set_sensitive(sensitive);
}

bool shows_reconnecting(const AppState& state) {
  Gtk::Widget* shown = state.banner_box->get_first_child();
  return shown && shown->get_name() == "reconnecting";
}

void show_reconnecting_now() {
  if (!has_app()) return;
  AppStatePtr state = app();
  if (state->model->engine_error() || state->engine_connected || !state->model->engine()) return;
  remove_all_children(*state->banner_box);
  Gtk::Box* notice = notice_widget(NoticeKind::Info, kReconnecting, "");
  notice->set_name("reconnecting");
  append_notice(*state, notice);
  set_engine_actions_sensitive(*state, false);
}

}  // namespace

void show_engine_banner(AppState& state) {
  const bool reconnecting =
      !state.model->engine_error() && state.model->engine() && !state.engine_connected;
  if (reconnecting) {
    // Every failed attempt reports the loss again: the notice already shown, or
    // already waiting, stays as it is.
    if (shows_reconnecting(state) || waiting_notice().connected()) return;
    remove_all_children(*state.banner_box);
    waiting_notice() = Glib::signal_timeout().connect(
        [] {
          show_reconnecting_now();
          return false;  // once; the connection then reads as disconnected
        },
        static_cast<unsigned>(kReconnectingNoticeDelay.count()));
    return;
  }
  waiting_notice().disconnect();
  remove_all_children(*state.banner_box);
  // An engine that went and could not be started again leaves nothing to act on.
  set_engine_actions_sensitive(state, !(state.model->engine_error() && state.model->engine()));
  if (auto error = state.model->engine_error())
    append_notice(state, notice_widget(NoticeKind::Error, "Corrivan couldn't start its engine.",
                                       *error + " Quit Corrivan and open it again."));
}

bool engine_banner_waiting() { return waiting_notice().connected(); }

}  // namespace cv
