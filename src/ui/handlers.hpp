#pragma once
// Small handlers pages attach to kit widgets, and two sort orders.

#include <cstdint>
#include <functional>
#include <string>

#include <glibmm/refptr.h>

#include "engine/result.hpp"

namespace Gio {
class File;
}
namespace Gtk {
class Entry;
class FileChooserNative;
class ListBoxRow;
class SpinButton;
class Widget;
class Window;
}  // namespace Gtk

namespace cv {

struct VmSummary;

// A spin button's "output" handler: two decimals, trailing zeros and point dropped.
bool format_spin_value(Gtk::SpinButton& spin);
// The text format_spin_value writes for a value.
std::string spin_value_text(double value);
// Connects format_spin_value to the spin button's "output".
void attach_format_spin_value(Gtk::SpinButton& spin);

// The amount a GiB spin value stands for, in MiB (rounded half away from zero,
// saturating; not a number gives 0).
std::int64_t gib_value_to_mib(double gib);
// Sets the row's subtitle to "{} of {}" in format_mib.
void set_size_subtitle(Gtk::ListBoxRow& row, std::int64_t total_mib, Gtk::SpinButton& spin);

// The local path of a chosen file as text. A path that is not valid UTF-8 is
// refused with kNotUtf8FileName (JSON cannot carry it losslessly); no local path
// gives an empty error.
extern const char* const kNotUtf8FileName;
Result<std::string, std::string> chooser_file_path(const Glib::RefPtr<Gio::File>& file);

// Connects the chooser's "response": on accept, a usable path becomes the entry's
// text; a refused one is shown in a message dialog over the entry's window and the
// entry is left as it was. The chooser is kept until its response, then destroyed.
void file_chooser_to_entry(const Glib::RefPtr<Gtk::FileChooserNative>& chooser, Gtk::Entry& entry);
// The same for any use of the path: `on_path` runs on accept with a usable path
// while `owner` (whose window shows a refusal) still lives.
void file_chooser_to_path(const Glib::RefPtr<Gtk::FileChooserNative>& chooser, Gtk::Widget& owner,
                          std::function<void(const std::string&)> on_path);

// Unparents the widget from a one-shot idle callback (default idle priority).
void unparent_later(Gtk::Widget& widget);

// Machine names folded to lower case (full mapping), then ids, byte-wise.
bool compare_names_folded(const VmSummary& a, const VmSummary& b);

// Orders widgets whose root is `window` after every other widget (use stable_sort).
struct OwnWindowLast {
  Gtk::Window* window;
  bool operator()(Gtk::Widget* a, Gtk::Widget* b) const;
};
inline OwnWindowLast own_window_last(Gtk::Window* window) { return OwnWindowLast{window}; }

}  // namespace cv
