/*
 * Assembles a modal form window around the caller's body widget and returns it with its action
 * button, not yet presented. The caller connects the action and then calls present_form_dialog,
 * which needs the focus set before showing. Enter reaches the action through two settings that
 * belong together: the button is the window's default widget, and the body's text fields activate
 * that default.
 */
#include "ui/form_dialog.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <gtk/gtk.h>

#include "ui/adw.hpp"
#include "ui/dialogs.hpp"

namespace cv {

FormDialog form_dialog(Gtk::Window& parent, const std::string& title, const std::string& action_label,
                       Gtk::Widget& body, FormAction kind) {
  Gtk::Window* window = adw::window_new();
  window->set_transient_for(parent);
  window->set_modal(true);
  window->set_title(title);
  window->set_default_size(520, -1);
  window->set_destroy_with_parent(true);

  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  Gtk::Widget* header = adw::header_bar_new();
  // With the title buttons off at both ends, Cancel is the header's one way to close the window.
  adw::header_bar_set_show_start_title_buttons(*header, false);
  adw::header_bar_set_show_end_title_buttons(*header, false);
  adw::header_bar_set_title_widget(*header, adw::window_title_new(title, ""));
  auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
  close_window_on_click(*cancel, *window);
  adw::header_bar_pack_start(*header, *cancel);
  auto* action = Gtk::make_managed<Gtk::Button>(action_label);
  action->add_css_class(kind == FormAction::Destructive ? "destructive-action" : "suggested-action");
  adw::header_bar_pack_end(*header, *action);
  content->append(*header);

  auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
  // The body never scrolls sideways. Its height counts up to 640: a body of 400 gets 400, while
  // one of 900 gets 640 and scrolls.
  scrolled->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scrolled->set_propagate_natural_height(true);
  scrolled->set_max_content_height(640);
  body.set_margin(18);
  scrolled->set_child(body);
  content->append(*scrolled);
  adw::window_set_content(*window, content);

  window->set_default_widget(*action);
  // This walks the body as it is now; a text field added later needs its own call.
  text_fields_activate_default(body);
  close_on_escape(*window);
  return {window, action};
}

void present_form_dialog(const FormDialog& dialog, Gtk::Widget& first_field) {
  // Set before the window maps: a window without a focus widget gives it to the
  // first focusable widget, the header's Cancel, where Enter would close it.
  dialog.window->set_focus(first_field);
  dialog.window->present();
}

void text_fields_activate_default(Gtk::Widget& root) {
  GtkWidget* widget = root.gobj();
  // The walk also enters a widget's internal children, so it reaches the GtkText inside a
  // composite such as a spin button.
  if (GTK_IS_ENTRY(widget) || GTK_IS_PASSWORD_ENTRY(widget) || GTK_IS_TEXT(widget))
    g_object_set(widget, "activates-default", TRUE, nullptr);
  for (Gtk::Widget* child = root.get_first_child(); child; child = child->get_next_sibling())
    text_fields_activate_default(*child);
}

}  // namespace cv
