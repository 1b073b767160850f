#pragma once
// Labels of the few fixed kinds every page uses. Each returns a new managed label.

#include <string>
#include <vector>

namespace Gtk {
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

}  // namespace cv
