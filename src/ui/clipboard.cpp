#include "ui/clipboard.hpp"

#include <gtkmm.h>

#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/tooltip.hpp"

namespace cv {

void copy_to_clipboard(const std::string& text, Gtk::Widget& widget) { widget.get_clipboard()->set_text(text); }

Gtk::Button* copy_button(const std::string& text, const std::string& what) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_icon_name("edit-copy-symbolic");
  button->set_valign(Gtk::Align::CENTER);
  set_tooltip(*button, "Copy");
  gtk_accessible_update_property(GTK_ACCESSIBLE(button->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, ("Copy " + what).c_str(), -1);
  // The text is copied now: a later change of what shows it changes nothing here.
  std::string copy = text;
  button->signal_clicked().connect([button, copy] { copy_to_clipboard(copy, *button); });
  return button;
}

Gtk::Box* command_block(const std::string& command, const std::string& what) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  box->add_css_class("cv-command");
  box->set_halign(Gtk::Align::START);
  auto* label = Gtk::make_managed<Gtk::Label>(command);
  label->add_css_class("monospace");
  label->add_css_class("caption");
  make_selectable(*label);
  label->set_wrap(true);
  label->set_wrap_mode(Pango::WrapMode::CHAR);
  label->set_xalign(0);
  label->set_valign(Gtk::Align::CENTER);
  // Beside the taller copy button the box measures the wrapping label for the
  // button's height, where two broken lines fit ("u-ser@"). Its natural width
  // is the unbroken line, so it wraps only when the block is out of room.
  label->set_natural_wrap_mode(Gtk::NaturalWrapMode::NONE);
  box->append(*label);
  Gtk::Button* copy = copy_button(command, what);
  copy->add_css_class("flat");
  box->append(*copy);
  return box;
}

void open_in_default_app(const std::string& path) {
  // A path with a NUL byte cannot name a file; it is not opened.
  if (path.find('\0') != std::string::npos) return;
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  g_object_unref(file);
}

}  // namespace cv
