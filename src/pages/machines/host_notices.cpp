/*
 * Builds the library's notes on the host from its facts: the processor and memory line, the card
 * shown when QEMU is missing, and the warnings. The card's two action buttons do their work
 * through callbacks held in one shared hooks object, which is set with set_qemu_card_hooks.
 * Register them before fill_host_notices runs, since it decides then whether each button can be
 * pressed.
 */
#include "pages/machines/host_notices.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/linkbutton.h>
#include <nlohmann/json.hpp>

#include "pages/machines/host_facts.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"

namespace cv {

namespace {
QemuCardHooks& hooks() {
  // Built on first use, so hooks can be registered at any point of start-up, whatever the order of
  // static initialisation.
  static QemuCardHooks h;
  return h;
}
}  // namespace

void set_qemu_card_hooks(QemuCardHooks h) { hooks() = std::move(h); }

void append_host_card(Gtk::Box& box, const nlohmann::json& host) {
  auto text = host_card_text(host);
  if (!text) return;
  auto* heading = heading_label("This computer");
  heading->set_margin_top(12);
  box.append(*heading);
  box.append(*dim_label(*text));
}

void fill_host_notices(Gtk::Box& host_box, const nlohmann::json& host) {
  // Cleared first, so repeated calls don't stack up cards.
  remove_all_children(host_box);
  if (host_qemu_missing(host)) {
    Gtk::Box* notice = notice_widget(NoticeKind::Warning, "Corrivan needs QEMU",
                                     "QEMU is free. Corrivan can install it for you, or install it "
                                     "yourself and choose Look again.");
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    buttons->set_margin_top(6);
    auto* install = Gtk::make_managed<Gtk::Button>("Install QEMU");
    install->add_css_class("suggested-action");
    if (hooks().install_qemu) {
      install->signal_clicked().connect([install] {
        // Looked up again at the click, so hooks replaced after the card was built take effect and
        // emptied ones do nothing.
        if (hooks().install_qemu) hooks().install_qemu(*install);
      });
    } else {
      install->set_sensitive(false);
    }
    auto* again = Gtk::make_managed<Gtk::Button>("Look again");
    if (hooks().look_again) {
      again->signal_clicked().connect([again] {
        if (hooks().look_again) hooks().look_again(*again);
      });
    } else {
      again->set_sensitive(false);
    }
    auto* link = Gtk::make_managed<Gtk::LinkButton>(host_qemu_help_url(host), "How to get QEMU");
    buttons->append(*install);
    buttons->append(*again);
    buttons->append(*link);
    notice_append_below_text(*notice, *buttons);
    host_box.append(*notice);
  }
  for (const std::string& warning : host_warnings(host)) {
    host_box.append(*notice_widget(NoticeKind::Info, "", warning));
  }
}

}  // namespace cv
