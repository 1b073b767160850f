/*
 * Makes a labelled button with its click handler, centres it, attaches it as the row's suffix and
 * returns it for further styling.
 */
#include "pages/settings/settings_rows.hpp"

#include <gtkmm/button.h>
#include <gtkmm/listboxrow.h>

#include "ui/adw.hpp"
#include "ui/dialogs.hpp"

namespace cv {

Gtk::Button* suffix_button(Gtk::ListBoxRow& row, const std::string& label, std::function<void()> on_click) {
  Gtk::Button* button = labelled_button(label, std::move(on_click));
  button->set_valign(Gtk::Align::CENTER);
  adw::row_add_suffix(row, *button);
  return button;
}

}  // namespace cv
