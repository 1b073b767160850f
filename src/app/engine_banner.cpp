#include "app/engine_banner.hpp"

#include <gtkmm/box.h>

#include "ui/notice.hpp"

namespace cv {

void show_engine_banner(AppState& state) {
  remove_all_children(*state.banner_box);
  Gtk::Box* notice = nullptr;
  if (auto error = state.engine_error.get()) {
    notice = notice_widget(NoticeKind::Error, "Corrivan couldn't start its engine.",
                           *error + " Quit Corrivan and open it again.");
  } else if (!state.engine.read()->has_value()) {
    return;  // still connecting
  } else if (state.engine_connected) {
    return;
  } else {
    notice = notice_widget(NoticeKind::Info, "Reconnecting to Corrivan…", "");
  }
  notice->set_margin_top(12);
  notice->set_margin_start(24);
  notice->set_margin_end(24);
  state.banner_box->append(*notice);
}

}  // namespace cv
