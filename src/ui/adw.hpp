#pragma once
// The one place that calls libadwaita. Pages build with gtkmm and reach libadwaita's
// widgets through these functions; widgets come back as managed gtkmm wrappers of
// their nearest GTK base class (rows as Gtk::ListBoxRow, windows as Gtk::Window...).
// Markup: libadwaita 1.2 reads row titles, subtitles and group texts as Pango markup;
// the *_text functions escape plain text, the others take markup as given.

#include <functional>
#include <string>
#include <vector>

#include <glibmm/refptr.h>

namespace Gtk {
class Application;
class ApplicationWindow;
class ListBoxRow;
class Widget;
class Window;
}  // namespace Gtk

namespace cv::adw {

void init();

// Application and windows.
Glib::RefPtr<Gtk::Application> application_new(const std::string& id, int gio_flags);
Gtk::ApplicationWindow* application_window_new(Gtk::Application& app);
void application_window_set_content(Gtk::Window& window, Gtk::Widget* content);
Gtk::Window* window_new();
void window_set_content(Gtk::Window& window, Gtk::Widget* content);

// Header bars and titles.
Gtk::Widget* header_bar_new();
void header_bar_pack_start(Gtk::Widget& bar, Gtk::Widget& child);
void header_bar_pack_end(Gtk::Widget& bar, Gtk::Widget& child);
void header_bar_set_title_widget(Gtk::Widget& bar, Gtk::Widget* title);
void header_bar_set_show_start_title_buttons(Gtk::Widget& bar, bool show);
void header_bar_set_show_end_title_buttons(Gtk::Widget& bar, bool show);
Gtk::Widget* window_title_new(const std::string& title, const std::string& subtitle);
void window_title_set_title(Gtk::Widget& window_title, const std::string& title);
void window_title_set_subtitle(Gtk::Widget& window_title, const std::string& subtitle);

// Signal handlers below stay connected for the life of the widget.

// Leaflet.
Gtk::Widget* leaflet_new();
void leaflet_append(Gtk::Widget& leaflet, Gtk::Widget& child);
// Appends a child the leaflet never navigates to (a separator).
void leaflet_append_not_navigatable(Gtk::Widget& leaflet, Gtk::Widget& child);
void leaflet_navigate_back(Gtk::Widget& leaflet);
void leaflet_set_visible_child(Gtk::Widget& leaflet, Gtk::Widget& child);
bool leaflet_folded(Gtk::Widget& leaflet);
void connect_leaflet_folded(Gtk::Widget& leaflet, std::function<void()> handler);

// Clamp and status page.
Gtk::Widget* clamp_new(int maximum_size, int tightening_threshold);
void clamp_set_child(Gtk::Widget& clamp, Gtk::Widget* child);
// A clamp that scrolls: around a list or grid view inside a scrolled window.
Gtk::Widget* clamp_scrollable_new(int maximum_size, int tightening_threshold, Gtk::Widget& child);
Gtk::Widget* status_page_new(const std::string& icon_name, const std::string& title,
                             const std::string& description);
void status_page_set_child(Gtk::Widget& page, Gtk::Widget* child);

// Rows (AdwActionRow, AdwExpanderRow, AdwComboRow). Titles in markup.
Gtk::ListBoxRow* action_row_new();
// A plain AdwPreferencesRow: a group keeps it among its rows, in order; set its child.
Gtk::ListBoxRow* preferences_row_new();
void row_set_title(Gtk::ListBoxRow& row, const std::string& markup);
void row_set_subtitle(Gtk::ListBoxRow& row, const std::string& markup);
void row_set_title_text(Gtk::ListBoxRow& row, const std::string& text);
void row_set_subtitle_text(Gtk::ListBoxRow& row, const std::string& text);
std::string row_title(Gtk::ListBoxRow& row);
// Whether the widget is an AdwActionRow or derives from one.
bool is_action_row(Gtk::Widget& widget);
std::string row_subtitle(Gtk::ListBoxRow& row);
void row_add_suffix(Gtk::ListBoxRow& row, Gtk::Widget& widget);
void row_add_prefix(Gtk::ListBoxRow& row, Gtk::Widget& widget);
void row_set_activatable_widget(Gtk::ListBoxRow& row, Gtk::Widget* widget);

Gtk::ListBoxRow* expander_row_new();
void expander_row_add_row(Gtk::ListBoxRow& expander, Gtk::Widget& child);
void expander_row_add_action(Gtk::ListBoxRow& expander, Gtk::Widget& widget);
void expander_row_add_prefix(Gtk::ListBoxRow& expander, Gtk::Widget& widget);
void expander_row_set_expanded(Gtk::ListBoxRow& expander, bool expanded);
void expander_row_set_title_text(Gtk::ListBoxRow& expander, const std::string& text);
void expander_row_set_subtitle_text(Gtk::ListBoxRow& expander, const std::string& text);

Gtk::ListBoxRow* combo_row_new();
// Replaces the model with a string list of `labels`.
void combo_row_set_labels(Gtk::ListBoxRow& row, const std::vector<std::string>& labels);
unsigned combo_row_selected(Gtk::ListBoxRow& row);  // GTK_INVALID_LIST_POSITION when none
void combo_row_set_selected(Gtk::ListBoxRow& row, unsigned position);
void connect_combo_selected(Gtk::ListBoxRow& row, std::function<void()> handler);

// Preferences window, page and group.
Gtk::Widget* preferences_group_new();
void group_set_title(Gtk::Widget& group, const std::string& markup);
void group_set_description(Gtk::Widget& group, const std::string& markup);
std::string group_title(Gtk::Widget& group);
std::string group_description(Gtk::Widget& group);
void group_add(Gtk::Widget& group, Gtk::Widget& child);
void group_set_header_suffix(Gtk::Widget& group, Gtk::Widget* suffix);
Gtk::Widget* preferences_page_new(const std::string& title, const std::string& icon_name);
void preferences_page_add(Gtk::Widget& page, Gtk::Widget& group);
void preferences_page_set_name(Gtk::Widget& page, const std::string& name);
std::string preferences_page_name(Gtk::Widget& page);  // "" when it has none
Gtk::Window* preferences_window_new();
void preferences_window_add(Gtk::Window& window, Gtk::Widget& page);
void preferences_window_remove(Gtk::Window& window, Gtk::Widget& page);
void preferences_window_set_search_enabled(Gtk::Window& window, bool enabled);
bool is_preferences_window(Gtk::Widget& widget);
// The visible page by its name: "" when there is none or it has no name. Set only
// names of pages the window holds (libadwaita warns about others).
std::string preferences_window_visible_page_name(Gtk::Window& window);
void preferences_window_set_visible_page_name(Gtk::Window& window, const std::string& name);

// Style manager (the default instance).
enum class ColorScheme { Default, ForceLight, PreferLight, PreferDark, ForceDark };
void set_color_scheme(ColorScheme scheme);
ColorScheme color_scheme();
bool style_is_dark();
// Runs `handler` on every change of the dark flag for as long as `owner` lives.
void connect_dark_changed(Gtk::Widget& owner, std::function<void()> handler);

}  // namespace cv::adw
