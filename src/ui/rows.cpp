/*
 * Builds preference rows that pair a title and subtitle with one control, and the groups that hold
 * them. The switch, spin and entry builders start from action_row, add their control as a suffix
 * and return both pointers, so the caller can read and watch the control. The combo row has its
 * choice built in and comes back alone, its selection being a position in the options.
 */
#include "ui/rows.hpp"

#include <gtkmm.h>

#include "format/markup.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"

namespace cv {
namespace {

void set_texts(Gtk::ListBoxRow& row, const std::string& title, const std::string& subtitle) {
  adw::row_set_title_text(row, title);
  if (!subtitle.empty()) adw::row_set_subtitle_text(row, subtitle);
}

}  // namespace

Gtk::ListBoxRow* action_row(const std::string& title, const std::string& subtitle) {
  Gtk::ListBoxRow* row = adw::action_row_new();
  set_texts(*row, title, subtitle);
  return row;
}

RowAndControl<Gtk::Switch> switch_row(const std::string& title, const std::string& subtitle, bool active) {
  Gtk::ListBoxRow* row = action_row(title, subtitle);
  auto* sw = Gtk::make_managed<Gtk::Switch>();
  sw->set_active(active);
  sw->set_valign(Gtk::Align::CENTER);
  adw::row_add_suffix(*row, *sw);
  // Makes a click anywhere on the row act on the switch, not only one on the switch itself.
  adw::row_set_activatable_widget(*row, sw);
  return {row, sw};
}

RowAndControl<Gtk::SpinButton> spin_row(const std::string& title, const std::string& subtitle, std::int64_t value,
                                        double minimum, double maximum, double step) {
  Gtk::ListBoxRow* row = action_row(title, subtitle);
  auto* spin = Glib::wrap(GTK_SPIN_BUTTON(gtk_spin_button_new_with_range(minimum, maximum, step)));
  // The range is already set, so the value is clamped to it: 500 with a maximum of 100 shows 100.
  spin->set_value(static_cast<double>(value));
  // GTK derives the decimals from the step, one for a step of 0.5; zero keeps the display whole.
  spin->set_digits(0);
  spin->set_numeric(true);
  spin->set_valign(Gtk::Align::CENTER);
  set_accessible_label(*spin, title);
  adw::row_add_suffix(*row, *spin);
  return {row, spin};
}

RowAndControl<Gtk::SpinButton> gib_spin_row(const std::string& title, const std::string& subtitle,
                                            std::int64_t value, double minimum, double maximum, double step) {
  // No conversion happens here: value and limits are already in GiB.
  RowAndControl<Gtk::SpinButton> r = spin_row(title, subtitle, value, minimum, maximum, step);
  auto* unit = Gtk::make_managed<Gtk::Label>("GiB");
  unit->add_css_class("dim-label");
  unit->set_valign(Gtk::Align::CENTER);
  adw::row_add_suffix(*r.row, *unit);
  return r;
}

RowAndControl<Gtk::Entry> entry_row(const std::string& title, const std::string& subtitle, const std::string& text,
                                    const std::string& placeholder) {
  Gtk::ListBoxRow* row = action_row(title, subtitle);
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_text(text);
  entry->set_placeholder_text(placeholder);
  entry->set_width_chars(24);
  entry->set_valign(Gtk::Align::CENTER);
  set_accessible_label(*entry, title);
  adw::row_add_suffix(*row, *entry);
  return {row, entry};
}

Gtk::ListBoxRow* combo_row(const std::string& title, const std::string& subtitle, const ComboOptions& options,
                           const std::string& current) {
  Gtk::ListBoxRow* row = adw::combo_row_new();
  set_texts(*row, title, subtitle);
  std::vector<std::string> labels;
  labels.reserve(options.size());
  for (const auto& o : options) labels.push_back(o.second);
  adw::combo_row_set_labels(*row, labels);
  // Labels were pushed in the order of the options, so an option's index is its position in the
  // list: with values "a" and "b", a current of "b" selects 1. If none matches, no selection is
  // made here.
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].first == current) {
      adw::combo_row_set_selected(*row, static_cast<unsigned>(i));
      break;
    }
  }
  return row;
}

Gtk::Widget* preferences_group(const std::string& title, const std::string& description) {
  // libadwaita 1.2 reads both as markup: escaped so "&" or "<" cannot blank them.
  Gtk::Widget* group = adw::preferences_group_new();
  adw::group_set_title(*group, escape_markup(title));
  if (!description.empty()) adw::group_set_description(*group, escape_markup(description));
  return group;
}

}  // namespace cv
