#pragma once
// The one row control the settings pages add everywhere: a labelled button at
// the end of a preferences row.

#include <functional>
#include <string>

namespace Gtk {
class Button;
class ListBoxRow;
}  // namespace Gtk

namespace cv {

// A vertically centred button showing `label` as the row's suffix.
Gtk::Button* suffix_button(Gtk::ListBoxRow& row, const std::string& label, std::function<void()> on_click);

}  // namespace cv
