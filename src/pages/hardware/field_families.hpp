#pragma once
// The four families of the Hardware tab's controls and the multi-line fields.
// Entries commit on Enter and when focus leaves them, text areas when focus
// leaves them, drop-downs on a new selection, switches on every toggle; nothing
// is sent while the user types. Every handler holds the view weakly.

#include <functional>

#include <gtkmm/listboxrow.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glibmm/refptr.h>

#include "engine/client/engine_client.hpp"
#include "pages/hardware/config_edit.hpp"
#include "pages/hardware/hardware_choices.hpp"
#include "pages/hardware/hardware_view.hpp"

namespace Gio {
class File;
}
namespace Gtk {
class Button;
class ScrolledWindow;
class Entry;
class ListBoxRow;
class Switch;
class Widget;
}  // namespace Gtk

namespace cv {

// The text a field last committed, shared by its handlers.
using CommittedText = std::shared_ptr<std::string>;

// Connects Enter and focus leave: the trimmed text, when it differs from the last
// committed one, becomes it and goes to `step` while the view lives.
using EntryStep = std::function<void(HardwareView& view, const std::string& trimmed)>;
CommittedText connect_entry_commit(Gtk::Entry& entry, HardwareViewWeak view, EntryStep step);
// The same with the last committed text starting as `initial` rather than the entry's text.
CommittedText connect_entry_commit(Gtk::Entry& entry, HardwareViewWeak view, EntryStep step,
                                   const std::string& initial);

// A validation failure: the control's notice, scrolled to the top, nothing sent.
void refuse_entry(HardwareView& view, const std::string& heading, const std::string& body);

// A switch row saving `path` on every toggle, without a rebuild.
using SwitchEdit = std::function<ConfigEdit(bool state)>;
void connect_switch_save(Gtk::Switch& control, HardwareViewWeak view, SwitchEdit edit);
// A switch row over a boolean member: title, subtitle, current state, saving path.
Gtk::ListBoxRow* switch_field(HardwareView& view, const std::string& title, const std::string& subtitle,
                              const ConfigPath& path);

// A drop-down row whose new selection saves. `edit` turns the chosen value into
// the change; the row remembers what it last committed.
struct ChoiceSave {
  std::function<ConfigEdit(const std::string& value)> edit;
  bool rebuild = false;
  std::optional<std::string> reveal;
};
Gtk::ListBoxRow* choice_field(HardwareView& view, const std::string& title, const std::string& subtitle,
                              const ChoiceOptions& options, const std::string& current, ChoiceSave save);
// The usual edit of a choice: the value at `path`, the empty value as null when
// the list has an empty option.
ChoiceSave choice_write(ConfigPath path, bool empty_is_null, bool rebuild = false,
                        std::optional<std::string> reveal = std::nullopt);

// A file field: an entry row with "Browse…". `target` receives the committed or
// chosen path (none for an empty entry).
using FileTarget = std::function<void(HardwareView& view, std::optional<std::string> path)>;
struct FileField {
  Gtk::ListBoxRow* row;
  Gtk::Entry* entry;
};
FileField file_field(HardwareView& view, const std::string& title, const std::string& subtitle,
                     const std::string& text, const std::string& placeholder, std::vector<std::string> extensions,
                     FileTarget target);
// The "Browse…" button's chooser, for tests and the file field.
void browse_for_file(Gtk::Entry& entry, HardwareViewWeak view, std::vector<std::string> extensions,
                     CommittedText committed, FileTarget target);
// The chooser's accepted file: its path goes into the entry and to the target;
// a path that is not UTF-8 is refused with a notice, the entry left as it was.
void on_file_chosen(Gtk::Entry& entry, const HardwareViewWeak& view, const CommittedText& committed,
                    const FileTarget& target, const Glib::RefPtr<Gio::File>& file);
// The chooser's "Images" filter patterns: *.ext and *.EXT for each extension.
std::vector<std::string> image_patterns(const std::vector<std::string>& extensions);

// Suggestions the entry offers as the user types ("auto" first when asked), made
// when the entry is first focused or edited; any text is still accepted. No names,
// no suggestions.
void add_entry_suggestions(Gtk::Entry& entry, const std::vector<std::string>& names, bool with_auto);

// A text area in a row of its own, so that it sits right below the row before
// it (a group places widgets that are not rows after all of its rows).
void group_add_text_area(Gtk::Widget& group, Gtk::ScrolledWindow& area);

// A list member edited one element per line (part of SMBIOS and extras).
void multiline_row(HardwareView& view, Gtk::Widget& group, const std::string& title, const std::string& subtitle,
                   const std::string& key);

// A section's flat header button: an icon and a text, and its accessible name.
Gtk::Button* header_button(const std::string& icon_name, const std::string& text, const std::string& name,
                           std::function<void()> on_click);
// The same with "list-add-symbolic", named by its text.
Gtk::Button* header_add_button(const std::string& text, std::function<void()> on_click);

// The heading of a disk or drive request's failure notice.
inline constexpr const char* kRequestFailed = "Corrivan couldn't do that";

// Without an engine a request gets its failure notice with kNoEngineText and
// nothing is queued; true then.
bool refuse_without_engine(HardwareView& view, const char* heading);

// The engine client when a queued request's turn comes; without one, the
// request's failure notice and none.
std::optional<EngineClient> turn_client(HardwareView& view, const char* heading);

// An accessible name for a control that sits in a row: the row's title.
void name_control(Gtk::Widget& control, const std::string& name);

}  // namespace cv
