#pragma once
// libadwaita rows with a control as suffix, and preference groups. Titles and
// subtitles are plain text; the builders escape them for the rows' markup.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Gtk {
class Entry;
class ListBoxRow;
class SpinButton;
class Switch;
class Widget;
}  // namespace Gtk

namespace cv {

template <typename Control>
struct RowAndControl {
  Gtk::ListBoxRow* row;
  Control* control;
};

// An AdwActionRow; add suffixes with adw::row_add_suffix.
Gtk::ListBoxRow* action_row(const std::string& title, const std::string& subtitle);

RowAndControl<Gtk::Switch> switch_row(const std::string& title, const std::string& subtitle, bool active);

RowAndControl<Gtk::SpinButton> spin_row(const std::string& title, const std::string& subtitle,
                                        std::int64_t value, double minimum, double maximum, double step);

// spin_row followed by a dim "GiB" label.
RowAndControl<Gtk::SpinButton> gib_spin_row(const std::string& title, const std::string& subtitle,
                                            std::int64_t value, double minimum, double maximum, double step);
inline RowAndControl<Gtk::SpinButton> row_suffix_label(const std::string& title, const std::string& subtitle,
                                                       std::int64_t value, double minimum, double maximum,
                                                       double step) {
  return gib_spin_row(title, subtitle, value, minimum, maximum, step);
}

RowAndControl<Gtk::Entry> entry_row(const std::string& title, const std::string& subtitle,
                                    const std::string& text, const std::string& placeholder);

// (value, label) pairs.
using ComboOptions = std::vector<std::pair<std::string, std::string>>;

// An AdwComboRow over the labels; the first option whose value equals `current`
// is selected. Read and watch it with adw::combo_row_selected / connect_combo_selected.
Gtk::ListBoxRow* combo_row(const std::string& title, const std::string& subtitle, const ComboOptions& options,
                           const std::string& current);

// An AdwPreferencesGroup; add rows with adw::group_add.
Gtk::Widget* preferences_group(const std::string& title, const std::string& description);

}  // namespace cv
