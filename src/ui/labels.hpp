#pragma once
// Labels of the few fixed kinds every page uses. Each returns a new managed label.

#include <string>
#include <vector>

namespace Gtk {
class Inscription;
class Label;
}

namespace cv {

Gtk::Label* dim_label(const std::string& text);
Gtk::Label* heading_label(const std::string& text);
Gtk::Label* section_heading(const std::string& text);
Gtk::Label* mono_label(const std::string& text);
Gtk::Label* fact_value_label(const std::string& text, bool monospace);
Gtk::Label* ellipsized_label(const std::string& text, const std::vector<std::string>& classes);
Gtk::Label* chip_label(const std::string& text);

// A figure that changes while nothing else does (a CPU share, an uptime): it draws
// its text, ellipsized, in the width it is given, so a new text repaints only
// itself. A label would lay the whole window out again at every change, and the
// leaflet around the pages turns each of those into several frames. Its width is
// `chars` characters at least; it fills what its parent gives it beyond that.
Gtk::Inscription* figure_label(const std::string& text, const std::vector<std::string>& classes, unsigned chars);

// Makes a label selectable without ever showing it pre-selected: the toolkit
// selects all of a selectable label's text when it takes keyboard focus, so the
// first focusable label of a new window would appear fully highlighted.
void make_selectable(Gtk::Label& label);

}  // namespace cv
