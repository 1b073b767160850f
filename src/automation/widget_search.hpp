#pragma once
// Finding controls the way a user sees them: by a button's text, a row's title
// or a menu button's label, among the widgets of every visible window.

#include <string>
#include <vector>

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace cv {

// The widget, then depth first every descendant.
void walk_widgets(Gtk::Widget& widget, std::vector<Gtk::Widget*>& out);
// Every widget of every visible top-level window, windows in the toolkit's order.
std::vector<Gtk::Widget*> widget_shown();
// The text of every label among the widgets, in order, empty ones included.
std::vector<std::string> label_texts(const std::vector<Gtk::Widget*>& widgets);
// A button's label, else the texts of the labels inside it joined by spaces.
std::string button_text(Gtk::Widget& button);
// The sensitive, mapped buttons of `widgets` showing `label`; buttons of windows
// other than `main_window` first, the rest in walk order.
std::vector<Gtk::Widget*> button_candidates(const std::vector<Gtk::Widget*>& widgets, const std::string& label,
                                            Gtk::Window* main_window);
// Clicks the first candidate (of a window other than the main one, with
// `dialogs_only`); false, writing nothing, when there is none.
bool click_button(const std::string& label, bool dialogs_only);
// Clicks the first candidate; else writes "   (no button "{label}")" and returns false.
bool find_button(const std::string& label);
// Sets the switch of the first preferences row titled `title` that holds one;
// false, writing nothing, when there is none.
bool try_set_row_switch(const std::string& title, bool active);
// As try_set_row_switch, writing "   (no switch "{title}")" when there is none.
void set_row_switch(const std::string& title, bool active);
// Activates `action` on the mapped menu button labelled "Power"; false, writing
// nothing, when there is no such menu or it has no such action.
bool try_activate_menu_action(const std::string& action);
// Activates `action` on the mapped menu button labelled "Power".
void activate_menu_action(const std::string& action);

}  // namespace cv
