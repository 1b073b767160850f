#include "ui/form_dialog.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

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
  scrolled->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scrolled->set_propagate_natural_height(true);
  scrolled->set_max_content_height(640);
  body.set_margin(18);
  scrolled->set_child(body);
  content->append(*scrolled);
  adw::window_set_content(*window, content);

  window->set_default_widget(*action);
  close_on_escape(*window);
  return {window, action};
}

}  // namespace cv
