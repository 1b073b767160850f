/*
 * Builds the managed labels that pages share, which differ mainly in how they treat text too long
 * for its space: they wrap it, cut its end, or cut its middle and offer the whole text as a
 * tooltip. The wrapping kinds share one base, wrapping_label. Selectable kinds go through
 * make_selectable, where a focus handler schedules an idle callback to undo the toolkit's
 * select-all.
 */
#include "ui/labels.hpp"

#include <gtkmm.h>

#include <algorithm>

#include "ui/tooltip.hpp"

namespace cv {
namespace {

Gtk::Label* wrapping_label(const std::string& text, const char* css_class) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_wrap(true);
  // Breaks between words where it can and inside a word that doesn't fit, so one long path can't
  // force the label wide.
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label->set_max_width_chars(30);
  label->add_css_class(css_class);
  return label;
}

}  // namespace

void make_selectable(Gtk::Label& label) {
  label.set_selectable(true);
  label.property_has_focus().signal_changed().connect([&label] {
    // The signal fires when focus is lost as well as gained; only the gain needs the cleanup.
    if (!label.has_focus()) return;
    // The select-all follows the focus change within the same call; undo it
    // once that call is over. A click or drag leaves a partial selection
    // (or none) at that point, so only the whole-text one is dropped.
    Glib::signal_idle().connect_once(sigc::track_object(
        [&label] {
          // track_object drops this callback if the label is destroyed before the idle turn.
          int start = 0, end = 0;
          if (!label.get_selection_bounds(start, end)) return;
          // Both sides count characters, not bytes, so the comparison also holds for non-ASCII
          // text. In "hello", bounds of 0 and 5 are cleared, while 0 and 3 are kept.
          if (std::min(start, end) == 0 && std::max(start, end) == static_cast<int>(label.get_text().length()))
            label.select_region(0, 0);
        },
        label));
  });
}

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
  make_selectable(*label);
  return label;
}

Gtk::Label* fact_value_label(const std::string& text, bool monospace) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  make_selectable(*label);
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
  // The tooltip is set once, from the text given here; a later change of the label's text has to
  // set it again.
  set_tooltip(*label, text);
  for (const std::string& c : classes) label->add_css_class(c);
  return label;
}

Gtk::Inscription* figure_label(const std::string& text, const std::vector<std::string>& classes, unsigned chars) {
  auto* figure = Gtk::make_managed<Gtk::Inscription>(text);
  figure->set_xalign(0);
  // Minimum and natural width both come from `chars`, not from the text, so new text asks for no
  // new size.
  figure->set_min_chars(chars);
  figure->set_nat_chars(chars);
  figure->set_text_overflow(Gtk::Inscription::Overflow::ELLIPSIZE_END);
  for (const std::string& c : classes) figure->add_css_class(c);
  return figure;
}

Gtk::Label* chip_label(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  // Limits the natural width, so a long chip text ends in an ellipsis instead of widening its row.
  label->set_max_width_chars(28);
  label->add_css_class("cv-chip");
  label->add_css_class("caption");
  return label;
}

}  // namespace cv
