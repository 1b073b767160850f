/*
 * Forwards calls from gtkmm types to libadwaita's C API and back. Arguments go down as raw
 * pointers through gw and cast, new widgets come up through wrap_widget and wrap_row, and the
 * string getters turn a null into an empty string. Handlers move to the heap and belong to a
 * GObject closure that frees them, with notify_cb leading from the C signal to the std::function.
 * Nothing is kept here between calls: state lives in the widgets and in the default style manager.
 * Combo rows go beyond forwarding, as they get label factories of their own.
 */
#include "ui/adw.hpp"

#include <adwaita.h>

#include <vector>
#include <gtkmm.h>

#include "format/markup.hpp"

namespace cv::adw {
namespace {

GtkWidget* gw(Gtk::Widget& w) { return w.gobj(); }

// Reinterprets the pointer with no type check, so the caller must pass a widget that really is a T
// or derives from it. The ADW_...() macros used elsewhere here can check the type at run time.
template <typename T>
T* cast(Gtk::Widget& w) {
  return reinterpret_cast<T*>(w.gobj());
}

// Glib::wrap gives back the wrapper the object already has, or makes one, so wrapping the same
// widget twice does not produce two C++ objects.
Gtk::Widget* wrap_widget(GtkWidget* w) { return Glib::wrap(w); }

Gtk::ListBoxRow* wrap_row(GtkWidget* w) { return Glib::wrap(GTK_LIST_BOX_ROW(w)); }

// Frees a handler's std::function with its connection.
void destroy_handler(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

// The handler is moved into a heap copy because the signal outlives this call. GLib runs
// destroy_handler when the connection ends, by a disconnect or with the instance. Flags of 0 keep
// the data as the callback's last argument, where notify_cb expects it.
gulong connect(gpointer instance, const char* signal, GCallback cb, std::function<void()> handler) {
  return g_signal_connect_data(instance, signal, cb, new std::function<void()>(std::move(handler)),
                               &destroy_handler, GConnectFlags(0));
}

// Has the argument list of a "notify::..." signal: object, property, data. A signal with other
// arguments needs its own callback, or the data pointer would be read from the wrong place.
void notify_cb(GObject*, GParamSpec*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

// The connection id is dropped, so callers cannot disconnect a single handler.
void connect_on(Gtk::Widget& w, const char* signal, GCallback cb, std::function<void()> h) {
  connect(G_OBJECT(w.gobj()), signal, cb, std::move(h));
}

}  // namespace

void init() { adw_init(); }

Glib::RefPtr<Gtk::Application> application_new(const std::string& id, int gio_flags) {
  AdwApplication* app = adw_application_new(id.c_str(), static_cast<GApplicationFlags>(gio_flags));
  // false means no extra reference is taken: the RefPtr takes over the one adw_application_new
  // returned.
  return Glib::wrap(GTK_APPLICATION(app), false);
}

Gtk::ApplicationWindow* application_window_new(Gtk::Application& app) {
  return Glib::wrap(GTK_APPLICATION_WINDOW(adw_application_window_new(app.gobj())));
}

// libadwaita's windows take their content through their own call, not through GTK's set_child. A
// null clears the content. This one is for windows from application_window_new; window_set_content
// serves those from window_new.
void application_window_set_content(Gtk::Window& window, Gtk::Widget* content) {
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window.gobj()), content ? content->gobj() : nullptr);
}

Gtk::Window* window_new() { return Glib::wrap(GTK_WINDOW(adw_window_new())); }

void window_set_content(Gtk::Window& window, Gtk::Widget* content) {
  adw_window_set_content(ADW_WINDOW(window.gobj()), content ? content->gobj() : nullptr);
}

Gtk::Widget* header_bar_new() { return wrap_widget(adw_header_bar_new()); }
void header_bar_pack_start(Gtk::Widget& bar, Gtk::Widget& child) {
  adw_header_bar_pack_start(cast<AdwHeaderBar>(bar), gw(child));
}
void header_bar_pack_end(Gtk::Widget& bar, Gtk::Widget& child) {
  adw_header_bar_pack_end(cast<AdwHeaderBar>(bar), gw(child));
}
// With null the bar goes back to showing the window's title, so a bar without any title needs an
// empty widget here instead.
void header_bar_set_title_widget(Gtk::Widget& bar, Gtk::Widget* title) {
  adw_header_bar_set_title_widget(cast<AdwHeaderBar>(bar), title ? title->gobj() : nullptr);
}
void header_bar_set_show_start_title_buttons(Gtk::Widget& bar, bool show) {
  adw_header_bar_set_show_start_title_buttons(cast<AdwHeaderBar>(bar), show);
}
void header_bar_set_show_end_title_buttons(Gtk::Widget& bar, bool show) {
  adw_header_bar_set_show_end_title_buttons(cast<AdwHeaderBar>(bar), show);
}
Gtk::Widget* window_title_new(const std::string& title, const std::string& subtitle) {
  return wrap_widget(adw_window_title_new(title.c_str(), subtitle.c_str()));
}
void window_title_set_title(Gtk::Widget& t, const std::string& title) {
  adw_window_title_set_title(cast<AdwWindowTitle>(t), title.c_str());
}
void window_title_set_subtitle(Gtk::Widget& t, const std::string& subtitle) {
  adw_window_title_set_subtitle(cast<AdwWindowTitle>(t), subtitle.c_str());
}

Gtk::Widget* leaflet_new() { return wrap_widget(adw_leaflet_new()); }
void leaflet_append(Gtk::Widget& leaflet, Gtk::Widget& child) { adw_leaflet_append(cast<AdwLeaflet>(leaflet), gw(child)); }
void leaflet_append_not_navigatable(Gtk::Widget& leaflet, Gtk::Widget& child) {
  // Whether a child can be navigated to is a property of its page, not of the child, so the page
  // returned by the append is needed.
  AdwLeafletPage* page = adw_leaflet_append(cast<AdwLeaflet>(leaflet), gw(child));
  adw_leaflet_page_set_navigatable(page, FALSE);
}
// libadwaita returns whether there was a child to go back to; that result is dropped.
void leaflet_navigate_back(Gtk::Widget& leaflet) {
  adw_leaflet_navigate(cast<AdwLeaflet>(leaflet), ADW_NAVIGATION_DIRECTION_BACK);
}
void leaflet_set_visible_child(Gtk::Widget& leaflet, Gtk::Widget& child) {
  adw_leaflet_set_visible_child(cast<AdwLeaflet>(leaflet), gw(child));
}
bool leaflet_folded(Gtk::Widget& leaflet) { return adw_leaflet_get_folded(cast<AdwLeaflet>(leaflet)); }
// Runs on later changes only, so a caller that needs the state at the start reads leaflet_folded
// itself.
void connect_leaflet_folded(Gtk::Widget& leaflet, std::function<void()> handler) {
  connect_on(leaflet, "notify::folded", G_CALLBACK(notify_cb), std::move(handler));
}

// Up to the threshold the child gets the full width; beyond it the child grows more slowly until
// it reaches the maximum. With a maximum of 600 and a threshold of 400, a space of 300 gives the
// child 300, and a very wide one gives it 600.
Gtk::Widget* clamp_new(int maximum_size, int tightening_threshold) {
  GtkWidget* c = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(c), maximum_size);
  adw_clamp_set_tightening_threshold(ADW_CLAMP(c), tightening_threshold);
  return wrap_widget(c);
}
void clamp_set_child(Gtk::Widget& clamp, Gtk::Widget* child) {
  adw_clamp_set_child(cast<AdwClamp>(clamp), child ? child->gobj() : nullptr);
}
Gtk::Widget* clamp_scrollable_new(int maximum_size, int tightening_threshold, Gtk::Widget& child) {
  GtkWidget* c = adw_clamp_scrollable_new();
  adw_clamp_scrollable_set_maximum_size(ADW_CLAMP_SCROLLABLE(c), maximum_size);
  adw_clamp_scrollable_set_tightening_threshold(ADW_CLAMP_SCROLLABLE(c), tightening_threshold);
  // The child must implement GtkScrollable, as list and grid views do, because the clamp passes
  // the scrolled window's adjustments on to it.
  adw_clamp_scrollable_set_child(ADW_CLAMP_SCROLLABLE(c), child.gobj());
  return wrap_widget(c);
}

// Takes plain text for title and description and escapes both. An empty icon name or description
// leaves that property unset, while the title is set even when empty. The escaped temporaries live
// until the end of their statement, which is long enough for the call.
Gtk::Widget* status_page_new(const std::string& icon_name, const std::string& title, const std::string& description) {
  GtkWidget* p = adw_status_page_new();
  if (!icon_name.empty()) adw_status_page_set_icon_name(ADW_STATUS_PAGE(p), icon_name.c_str());
  adw_status_page_set_title(ADW_STATUS_PAGE(p), escape_markup(title).c_str());
  if (!description.empty()) adw_status_page_set_description(ADW_STATUS_PAGE(p), escape_markup(description).c_str());
  return wrap_widget(p);
}
void status_page_set_child(Gtk::Widget& page, Gtk::Widget* child) {
  adw_status_page_set_child(cast<AdwStatusPage>(page), child ? child->gobj() : nullptr);
}

Gtk::ListBoxRow* action_row_new() { return wrap_row(adw_action_row_new()); }
Gtk::ListBoxRow* preferences_row_new() { return wrap_row(adw_preferences_row_new()); }
void row_set_title(Gtk::ListBoxRow& row, const std::string& markup) {
  adw_preferences_row_set_title(cast<AdwPreferencesRow>(row), markup.c_str());
}
// Needs an AdwActionRow, which includes combo rows. Plain preferences rows have no subtitle, and
// expander rows have their own setter.
void row_set_subtitle(Gtk::ListBoxRow& row, const std::string& markup) {
  adw_action_row_set_subtitle(cast<AdwActionRow>(row), markup.c_str());
}
void row_set_title_text(Gtk::ListBoxRow& row, const std::string& text) { row_set_title(row, escape_markup(text)); }
void row_set_subtitle_text(Gtk::ListBoxRow& row, const std::string& text) {
  row_set_subtitle(row, escape_markup(text));
}
// Returns the title as it was stored, which is markup: after row_set_title_text that is the
// escaped form, not the original text. A null must be caught because a std::string cannot be built
// from one.
std::string row_title(Gtk::ListBoxRow& row) {
  const char* t = adw_preferences_row_get_title(cast<AdwPreferencesRow>(row));
  return t ? t : "";
}
// True for action and combo rows, false for expander and plain preferences rows, so it tells
// whether row_subtitle may be called on a row.
bool is_action_row(Gtk::Widget& widget) { return ADW_IS_ACTION_ROW(widget.gobj()); }
std::string row_subtitle(Gtk::ListBoxRow& row) {
  const char* t = adw_action_row_get_subtitle(cast<AdwActionRow>(row));
  return t ? t : "";
}
void row_add_suffix(Gtk::ListBoxRow& row, Gtk::Widget& widget) { adw_action_row_add_suffix(cast<AdwActionRow>(row), gw(widget)); }
void row_add_prefix(Gtk::ListBoxRow& row, Gtk::Widget& widget) { adw_action_row_add_prefix(cast<AdwActionRow>(row), gw(widget)); }
// Activating the row then activates this widget, which should sit inside the row. A null ends the
// link.
void row_set_activatable_widget(Gtk::ListBoxRow& row, Gtk::Widget* widget) {
  adw_action_row_set_activatable_widget(cast<AdwActionRow>(row), widget ? widget->gobj() : nullptr);
}

Gtk::ListBoxRow* expander_row_new() { return wrap_row(adw_expander_row_new()); }
void expander_row_add_row(Gtk::ListBoxRow& e, Gtk::Widget& child) { adw_expander_row_add_row(cast<AdwExpanderRow>(e), gw(child)); }
void expander_row_add_action(Gtk::ListBoxRow& e, Gtk::Widget& w) { adw_expander_row_add_action(cast<AdwExpanderRow>(e), gw(w)); }
void expander_row_add_prefix(Gtk::ListBoxRow& e, Gtk::Widget& w) { adw_expander_row_add_prefix(cast<AdwExpanderRow>(e), gw(w)); }
void expander_row_set_expanded(Gtk::ListBoxRow& e, bool expanded) {
  adw_expander_row_set_expanded(cast<AdwExpanderRow>(e), expanded);
}
void expander_row_set_title_text(Gtk::ListBoxRow& e, const std::string& text) {
  adw_preferences_row_set_title(cast<AdwPreferencesRow>(e), escape_markup(text).c_str());
}
// AdwExpanderRow does not derive from AdwActionRow, so row_set_subtitle_text would hand it to the
// wrong function. The title comes from the shared AdwPreferencesRow base.
void expander_row_set_subtitle_text(Gtk::ListBoxRow& e, const std::string& text) {
  adw_expander_row_set_subtitle(cast<AdwExpanderRow>(e), escape_markup(text).c_str());
}

namespace {

// The row's own factory caps its label at 20 characters, so a value is cut
// short however wide the row is: these labels take the width the row has and
// are shortened only when it runs out.
void combo_label_setup(GtkSignalListItemFactory*, GtkListItem* item, gpointer popup) {
  // Builds the widgets for one list item and leaves the text to combo_label_bind, since GTK reuses
  // an item for different entries.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  // The label must stay the box's first child: combo_label_bind finds it by that position.
  gtk_box_append(GTK_BOX(box), label);
  if (popup) {
    // The list's check mark on the chosen entry; decoration for a screen reader.
    gtk_widget_set_hexpand(label, TRUE);
    GtkWidget* check = gtk_image_new_from_icon_name("object-select-symbolic");
    gtk_widget_set_margin_start(check, 6);
    gtk_accessible_update_state(GTK_ACCESSIBLE(check), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    // Opacity is bound rather than visibility, so a hidden mark still takes its space and the
    // label keeps its width when the selection moves. Selected maps to 1.0, not selected to 0.0.
    // SYNC_CREATE applies the current state at once, and the binding goes when either object does.
    g_object_bind_property_full(
        item, "selected", check, "opacity", G_BINDING_SYNC_CREATE,
        [](GBinding*, const GValue* from, GValue* to, gpointer) -> gboolean {
          g_value_set_double(to, g_value_get_boolean(from) ? 1.0 : 0.0);
          return TRUE;
        },
        nullptr, nullptr, nullptr);
    gtk_box_append(GTK_BOX(box), check);
  }
  gtk_list_item_set_child(item, box);
}

// Runs whenever an item is given an entry. An entry that is not a GtkStringObject shows as empty,
// and the text is set as plain text, so "&" needs no escaping.
void combo_label_bind(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
  GtkWidget* label = gtk_widget_get_first_child(gtk_list_item_get_child(item));
  GObject* text = G_OBJECT(gtk_list_item_get_item(item));
  const char* shown = GTK_IS_STRING_OBJECT(text) ? gtk_string_object_get_string(GTK_STRING_OBJECT(text)) : "";
  gtk_label_set_text(GTK_LABEL(label), shown);
}

// Returns a reference that the caller must release. The popup flag travels as the signal's data
// pointer, null for false, which is how combo_label_setup tests it.
GtkListItemFactory* combo_label_factory(bool popup) {
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  g_signal_connect(factory, "setup", G_CALLBACK(combo_label_setup), GINT_TO_POINTER(popup ? 1 : 0));
  g_signal_connect(factory, "bind", G_CALLBACK(combo_label_bind), nullptr);
  return factory;
}

}  // namespace

Gtk::ListBoxRow* combo_row_new() {
  GtkWidget* row = adw_combo_row_new();
  // One factory draws the chosen value in the row itself and the other the entries of the open
  // list, which also get the check mark.
  GtkListItemFactory* shown = combo_label_factory(false);
  GtkListItemFactory* listed = combo_label_factory(true);
  adw_combo_row_set_factory(ADW_COMBO_ROW(row), shown);
  adw_combo_row_set_list_factory(ADW_COMBO_ROW(row), listed);
  // The row holds its own references by now, so the ones from combo_label_factory are released.
  g_object_unref(shown);
  g_object_unref(listed);
  return wrap_row(row);
}
void combo_row_set_labels(Gtk::ListBoxRow& row, const std::vector<std::string>& labels) {
  // A null makes an empty list, and the appends copy the strings, so `labels` need not outlive the
  // call. Positions refer to the current model, so set the labels before calling
  // combo_row_set_selected.
  GtkStringList* list = gtk_string_list_new(nullptr);
  for (const std::string& l : labels) gtk_string_list_append(list, l.c_str());
  adw_combo_row_set_model(cast<AdwComboRow>(row), G_LIST_MODEL(list));
  g_object_unref(list);
}
unsigned combo_row_selected(Gtk::ListBoxRow& row) { return adw_combo_row_get_selected(cast<AdwComboRow>(row)); }
void combo_row_set_selected(Gtk::ListBoxRow& row, unsigned position) {
  adw_combo_row_set_selected(cast<AdwComboRow>(row), position);
}
// Reacts to the property, not to the user: a change made through combo_row_set_selected runs the
// handler too.
void connect_combo_selected(Gtk::ListBoxRow& row, std::function<void()> handler) {
  connect_on(row, "notify::selected", G_CALLBACK(notify_cb), std::move(handler));
}

Gtk::Widget* preferences_group_new() { return wrap_widget(adw_preferences_group_new()); }
void group_set_title(Gtk::Widget& g, const std::string& markup) {
  adw_preferences_group_set_title(cast<AdwPreferencesGroup>(g), markup.c_str());
}
void group_set_description(Gtk::Widget& g, const std::string& markup) {
  adw_preferences_group_set_description(cast<AdwPreferencesGroup>(g), markup.c_str());
}
// Like row_title, returns the stored markup without unescaping it.
std::string group_title(Gtk::Widget& g) {
  const char* t = adw_preferences_group_get_title(cast<AdwPreferencesGroup>(g));
  return t ? t : "";
}
std::string group_description(Gtk::Widget& g) {
  const char* t = adw_preferences_group_get_description(cast<AdwPreferencesGroup>(g));
  return t ? t : "";
}
void group_add(Gtk::Widget& g, Gtk::Widget& child) { adw_preferences_group_add(cast<AdwPreferencesGroup>(g), gw(child)); }
void group_set_header_suffix(Gtk::Widget& g, Gtk::Widget* suffix) {
  adw_preferences_group_set_header_suffix(cast<AdwPreferencesGroup>(g), suffix ? suffix->gobj() : nullptr);
}
Gtk::Widget* preferences_page_new(const std::string& title, const std::string& icon_name) {
  GtkWidget* p = adw_preferences_page_new();
  adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(p), title.c_str());
  if (!icon_name.empty()) adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(p), icon_name.c_str());
  return wrap_widget(p);
}
void preferences_page_add(Gtk::Widget& page, Gtk::Widget& group) {
  adw_preferences_page_add(cast<AdwPreferencesPage>(page), ADW_PREFERENCES_GROUP(group.gobj()));
}
// This is the identifier that the visible-page functions below work with, not the title shown to
// the user.
void preferences_page_set_name(Gtk::Widget& page, const std::string& name) {
  adw_preferences_page_set_name(cast<AdwPreferencesPage>(page), name.c_str());
}
std::string preferences_page_name(Gtk::Widget& page) {
  const char* n = adw_preferences_page_get_name(cast<AdwPreferencesPage>(page));
  return n ? n : "";
}
Gtk::Window* preferences_window_new() { return Glib::wrap(GTK_WINDOW(adw_preferences_window_new())); }
void preferences_window_add(Gtk::Window& window, Gtk::Widget& page) {
  adw_preferences_window_add(ADW_PREFERENCES_WINDOW(window.gobj()), ADW_PREFERENCES_PAGE(page.gobj()));
}
void preferences_window_remove(Gtk::Window& window, Gtk::Widget& page) {
  adw_preferences_window_remove(ADW_PREFERENCES_WINDOW(window.gobj()), ADW_PREFERENCES_PAGE(page.gobj()));
}
void preferences_window_set_search_enabled(Gtk::Window& window, bool enabled) {
  adw_preferences_window_set_search_enabled(ADW_PREFERENCES_WINDOW(window.gobj()), enabled);
  // Without search its entry never shows, and it has no name: out of the tree.
  std::vector<GtkWidget*> pending{GTK_WIDGET(window.gobj())};
  // Walks the whole widget tree with an explicit stack, as the entry is internal to libadwaita and
  // has no getter here. Matching is by type, so it covers the search entries under the window at
  // the time of the call. The hidden state is the opposite of `enabled`, so turning search on
  // again also brings them back for screen readers.
  while (!pending.empty()) {
    GtkWidget* w = pending.back();
    pending.pop_back();
    if (GTK_IS_SEARCH_ENTRY(w))
      gtk_accessible_update_state(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_STATE_HIDDEN, !enabled, -1);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) pending.push_back(c);
  }
}
bool is_preferences_window(Gtk::Widget& widget) { return ADW_IS_PREFERENCES_WINDOW(widget.gobj()); }

std::string preferences_window_visible_page_name(Gtk::Window& window) {
  const char* n = adw_preferences_window_get_visible_page_name(ADW_PREFERENCES_WINDOW(window.gobj()));
  return n ? n : "";
}
void preferences_window_set_visible_page_name(Gtk::Window& window, const std::string& name) {
  adw_preferences_window_set_visible_page_name(ADW_PREFERENCES_WINDOW(window.gobj()), name.c_str());
}

void set_color_scheme(ColorScheme scheme) {
  AdwColorScheme s = ADW_COLOR_SCHEME_DEFAULT;
  switch (scheme) {
    case ColorScheme::Default: s = ADW_COLOR_SCHEME_DEFAULT; break;
    case ColorScheme::ForceLight: s = ADW_COLOR_SCHEME_FORCE_LIGHT; break;
    case ColorScheme::PreferLight: s = ADW_COLOR_SCHEME_PREFER_LIGHT; break;
    case ColorScheme::PreferDark: s = ADW_COLOR_SCHEME_PREFER_DARK; break;
    case ColorScheme::ForceDark: s = ADW_COLOR_SCHEME_FORCE_DARK; break;
  }
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), s);
}

// Inverse of set_color_scheme. It gives the requested scheme, not the resulting look; a value not
// listed here reads as Default.
ColorScheme color_scheme() {
  switch (adw_style_manager_get_color_scheme(adw_style_manager_get_default())) {
    case ADW_COLOR_SCHEME_FORCE_LIGHT: return ColorScheme::ForceLight;
    case ADW_COLOR_SCHEME_PREFER_LIGHT: return ColorScheme::PreferLight;
    case ADW_COLOR_SCHEME_PREFER_DARK: return ColorScheme::PreferDark;
    case ADW_COLOR_SCHEME_FORCE_DARK: return ColorScheme::ForceDark;
    default: return ColorScheme::Default;
  }
}

// The look in effect now: under ColorScheme::Default it follows the system preference, so it can
// be true although no dark scheme was requested.
bool style_is_dark() { return adw_style_manager_get_dark(adw_style_manager_get_default()); }

void connect_dark_changed(Gtk::Widget& owner, std::function<void()> handler) {
  // Tied to the owner: the handler goes when the owner is finalized.
  auto* fn = new std::function<void()>(std::move(handler));
  // connect_on would not do here: the signal comes from the shared style manager, so the handler
  // would live as long as that manager rather than the owner. The closure owns `fn` and frees it
  // through destroy_handler.
  GClosure* closure = g_cclosure_new(G_CALLBACK(notify_cb), fn, &destroy_handler);
  // When the owner is finalized this invalidates the closure, which also disconnects it from the
  // style manager. Without it the handler could run with references to a widget already gone.
  g_object_watch_closure(G_OBJECT(owner.gobj()), closure);
  g_signal_connect_closure(adw_style_manager_get_default(), "notify::dark", closure, FALSE);
}

}  // namespace cv::adw
