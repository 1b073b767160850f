/*
 * Drives the user interface by visible text. Each search starts from a fresh walk of the visible
 * windows by widget_shown(), so widget pointers are used at once and not kept between calls.
 * Buttons are matched by text and sent "clicked", rows by title and their switch set, and the
 * "Power" menu button serves as the starting point for activating actions. The try_ variants and
 * click_button() report failure by their result alone, while the others also write a line to the
 * automation output.
 */
#include "automation/widget_search.hpp"

#include <algorithm>

#include <gtkmm.h>

#include "automation/automation_output.hpp"
#include "shell/app_state.hpp"
#include "ui/adw.hpp"
#include "ui/handlers.hpp"

namespace cv {

namespace {

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    // Compares addresses, not texts, so a later label equal to the first still gets its space.
    if (&t != &texts.front()) out += ' ';
    out += t;
  }
  return out;
}

std::string child_label_text(Gtk::Widget& widget) {
  std::vector<Gtk::Widget*> inside;
  // Starts at the children, so the widget's own text is left out.
  for (Gtk::Widget* c = widget.get_first_child(); c; c = c->get_next_sibling()) walk_widgets(*c, inside);
  return joined(label_texts(inside));
}

}  // namespace

void walk_widgets(Gtk::Widget& widget, std::vector<Gtk::Widget*>& out) {
  out.push_back(&widget);
  for (Gtk::Widget* c = widget.get_first_child(); c; c = c->get_next_sibling()) walk_widgets(*c, out);
}

std::vector<Gtk::Widget*> widget_shown() {
  std::vector<Gtk::Widget*> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    auto* window = GTK_WIDGET(l->data);
    // Only the window's own visibility is tested; hidden widgets inside it are listed too, which
    // is why button searches also ask for get_mapped().
    if (gtk_widget_get_visible(window)) walk_widgets(*Glib::wrap(window), out);
  }
  // Frees the list alone; the windows still belong to GTK.
  g_list_free(windows);
  return out;
}

std::vector<std::string> label_texts(const std::vector<Gtk::Widget*>& widgets) {
  std::vector<std::string> out;
  for (Gtk::Widget* w : widgets)
    if (GTK_IS_LABEL(w->gobj())) out.emplace_back(gtk_label_get_text(GTK_LABEL(w->gobj())));
  return out;
}

std::string button_text(Gtk::Widget& button) {
  // Null when the button holds a custom child, such as an icon beside a label; the labels inside
  // then give the text.
  if (const char* label = gtk_button_get_label(GTK_BUTTON(button.gobj()))) return label;
  return child_label_text(button);
}

std::vector<Gtk::Widget*> button_candidates(const std::vector<Gtk::Widget*>& widgets, const std::string& label,
                                            Gtk::Window* main_window) {
  std::vector<Gtk::Widget*> found;
  for (Gtk::Widget* w : widgets)
    if (GTK_IS_BUTTON(w->gobj()) && w->is_sensitive() && w->get_mapped() && button_text(*w) == label)
      found.push_back(w);
  // A stable sort keeps walk order within each group, so the front is the first match in another
  // window if there is one.
  std::stable_sort(found.begin(), found.end(), own_window_last(main_window));
  return found;
}

bool click_button(const std::string& label, bool dialogs_only) {
  // Without an app there is no main window, and dialogs_only then filters nothing out.
  Gtk::Window* main_window = has_app() ? app()->window : nullptr;
  auto found = button_candidates(widget_shown(), label, main_window);
  if (dialogs_only)
    found.erase(std::remove_if(found.begin(), found.end(),
                               [main_window](Gtk::Widget* w) {
                                 return main_window && GTK_WIDGET(gtk_widget_get_root(w->gobj())) ==
                                                           GTK_WIDGET(main_window->gobj());
                               }),
                found.end());
  if (found.empty()) return false;
  // Handlers run before this returns and may close the window, so the widget is not touched
  // afterwards.
  g_signal_emit_by_name(found.front()->gobj(), "clicked");
  return true;
}

bool find_button(const std::string& label) {
  if (click_button(label, false)) return true;
  automation_line("   (no button \"" + label + "\")");
  return false;
}

bool try_set_row_switch(const std::string& title, bool active) {
  for (Gtk::Widget* w : widget_shown()) {
    auto* row = dynamic_cast<Gtk::ListBoxRow*>(w);
    if (!row || !adw::is_action_row(*row) || adw::row_title(*row) != title) continue;
    std::vector<Gtk::Widget*> inside;
    walk_widgets(*w, inside);
    for (Gtk::Widget* s : inside) {
      if (GTK_IS_SWITCH(s->gobj())) {
        gtk_switch_set_active(GTK_SWITCH(s->gobj()), active);
        // Reached even if the switch already had this state. A matching row without a switch does
        // not end the search; later rows are still tried.
        return true;
      }
    }
  }
  return false;
}

void set_row_switch(const std::string& title, bool active) {
  if (!try_set_row_switch(title, active)) automation_line("   (no switch \"" + title + "\")");
}

namespace {

GtkWidget* power_menu_button() {
  for (Gtk::Widget* w : widget_shown()) {
    if (!GTK_IS_MENU_BUTTON(w->gobj()) || !w->get_mapped()) continue;
    // Its own child only: the menu's popover, also a descendant, holds every item's label.
    GtkWidget* child = gtk_menu_button_get_child(GTK_MENU_BUTTON(w->gobj()));
    std::vector<Gtk::Widget*> inside;
    if (child) walk_widgets(*Glib::wrap(child), inside);
    // A menu button without a child gives an empty text and does not match.
    if (joined(label_texts(inside)) == "Power") return w->gobj();
  }
  return nullptr;
}

}  // namespace

bool try_activate_menu_action(const std::string& action) {
  GtkWidget* menu = power_menu_button();
  // GTK looks the action up from the menu button through its ancestors, so the menu need not be
  // open; null means no parameter.
  return menu && gtk_widget_activate_action_variant(menu, action.c_str(), nullptr);
}

void activate_menu_action(const std::string& action) {
  GtkWidget* menu = power_menu_button();
  if (!menu) {
    automation_line("   (no menu \"Power\")");
    return;
  }
  if (!gtk_widget_activate_action_variant(menu, action.c_str(), nullptr))
    automation_line("   (" + action + ": Action does not exist)");
}

}  // namespace cv
