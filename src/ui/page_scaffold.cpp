/*
 * Builds the scrolling frame of a page and scrolling text boxes whose text is read back through
 * the returned view.
 */
#include "ui/page_scaffold.hpp"

#include <gtkmm.h>

#include "ui/adw.hpp"

namespace cv {

Gtk::ScrolledWindow* scrolled_clamp(Gtk::Widget& content) {
  Gtk::Widget* clamp = adw::clamp_new(1080, 1080);
  adw::clamp_set_child(*clamp, &content);
  clamp->set_margin_top(20);
  clamp->set_margin_bottom(24);
  clamp->set_margin_start(24);
  clamp->set_margin_end(24);
  auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
  // With NEVER the window is at least as wide as its content asks for, so a page scrolls only up
  // and down.
  scrolled->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scrolled->set_hexpand(true);
  scrolled->set_vexpand(true);
  scrolled->set_child(*clamp);
  return scrolled;
}

TextArea text_area(const std::string& text, bool monospace, std::int32_t min_height) {
  auto* view = Gtk::make_managed<Gtk::TextView>();
  view->get_buffer()->set_text(text);
  // Monospace text keeps its lines whole and scrolls sideways; other text breaks between words, or
  // inside a word too long for the line.
  view->set_wrap_mode(monospace ? Gtk::WrapMode::NONE : Gtk::WrapMode::WORD_CHAR);
  view->set_monospace(monospace);
  view->set_top_margin(8);
  view->set_bottom_margin(8);
  view->set_left_margin(8);
  view->set_right_margin(8);
  auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
  scrolled->set_child(*view);
  scrolled->set_min_content_height(min_height);
  scrolled->add_css_class("card");
  scrolled->add_css_class("cv-textarea");
  return {scrolled, view};
}

std::string text_view_text(Gtk::TextView& view) {
  auto buffer = view.get_buffer();
  return buffer->get_text(buffer->begin(), buffer->end(), false);
}

}  // namespace cv
