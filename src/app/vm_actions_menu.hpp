#pragma once
// A machine's actions menu, built afresh from its current summary.

#include <string>

#include <giomm/menumodel.h>

namespace Gtk {
class Widget;
}

namespace cv {

// Builds the menu and its action group, inserts the group on the widget under
// "vm" (replacing an earlier one) and returns the menu model.
Glib::RefPtr<Gio::MenuModel> vm_actions_menu(Gtk::Widget& widget, const std::string& id);

}  // namespace cv
