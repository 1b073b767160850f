#include "ui/labels.hpp"

#include <gtkmm.h>

namespace cv {
namespace {

Gtk::Label* wrapping_label(const std::string& text, const char* css_class) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_wrap(true);
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label->set_max_width_chars(30);
  label->add_css_class(css_class);
  return label;
}

}  // namespace

Gtk::Label* dim_label(const std::string& text) { return wrapping_label(text, "dim-label"); }

Gtk::Label* heading_label(const std::string& text) { return wrapping_label(text, "heading"); }

Gtk::Label* section_heading(const std::string& text) {
  Gtk::Label* label = heading_label(text);
  label->set_margin_top(16);
  label->set_margin_bottom(2);
  return label;
}

Gtk::Label* mono_label(const std::string& text) {
  Gtk::Label* label = wrapping_label(text, "monospace");
  label->set_selectable(true);
  return label;
}

Gtk::Label* fact_value_label(const std::string& text, bool monospace) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_selectable(true);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  label->add_css_class("cv-fact-value");
  if (monospace) label->add_css_class("monospace");
  return label;
}

Gtk::Label* ellipsized_label(const std::string& text, const std::vector<std::string>& classes) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
  label->set_single_line_mode(true);
  label->set_max_width_chars(24);
  label->set_tooltip_text(text);
  for (const std::string& c : classes) label->add_css_class(c);
  return label;
}

Gtk::Label* chip_label(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  label->set_max_width_chars(28);
  label->add_css_class("cv-chip");
  label->add_css_class("caption");
  return label;
}

}  // namespace cv
