#pragma once
// Reads the accessible names GTK hands to screen readers and lists the controls
// (buttons, toggles, menu buttons, check buttons, switches, menu items) that have
// none. A page's test walks its window, popovers and dialogs with
// `unnamed_controls` and expects an empty list.
//
// GTK only keeps accessible properties where an accessibility backend runs; the
// test backend keeps them without a screen reader, so including this header
// selects it for the whole test program (before GTK starts).

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cvtest {

inline const bool kTestAccessibilityBackend = [] {
  ::setenv("GTK_A11Y", "test", 1);
  return true;
}();

// A value no widget is given: comparing against it hands back the real value.
inline constexpr const char* kNoSuchText = "\x01\x02";

// The string value of an accessible property, or nothing when it is not set.
inline std::optional<std::string> accessible_property(GtkWidget* widget, GtkAccessibleProperty property) {
  GtkAccessible* accessible = GTK_ACCESSIBLE(widget);
  if (!gtk_test_accessible_has_property(accessible, property)) return std::nullopt;
  char* actual = gtk_test_accessible_check_property(accessible, property, kNoSuchText);
  std::string value = actual ? actual : kNoSuchText;
  g_free(actual);
  return value;
}

// True when GTK keeps accessible properties in this process (the test backend runs).
// Starts GTK when nothing has yet.
inline bool accessible_names_readable() {
  gtk_init();
  GtkWidget* probe = g_object_ref_sink(gtk_label_new("probe"));
  const bool readable = accessible_property(probe, GTK_ACCESSIBLE_PROPERTY_LABEL) == std::string("probe");
  g_object_unref(probe);
  return readable;
}

inline void collect_widgets(GtkWidget* root, std::vector<GtkWidget*>& out) {
  out.push_back(root);
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) collect_widgets(c, out);
}

// What a screen reader says for `widget`, as GTK builds it: the widget's own
// label, then the labels of the widgets it is labelled by. `scope` holds the
// widgets that may label it (normally its whole window).
inline std::string accessible_name(GtkWidget* widget, const std::vector<GtkWidget*>& scope) {
  std::string name = accessible_property(widget, GTK_ACCESSIBLE_PROPERTY_LABEL).value_or("");
  GtkAccessible* accessible = GTK_ACCESSIBLE(widget);
  if (!gtk_test_accessible_has_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY)) return name;
  // The relation's value reads "Type<address>, ..."; each labelling widget is found by its address.
  char* refs = gtk_test_accessible_check_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY, nullptr);
  const std::string list = refs ? refs : "";
  g_free(refs);
  for (GtkWidget* other : scope) {
    char address[32];
    std::snprintf(address, sizeof address, "<%p>", static_cast<void*>(other));
    if (list.find(address) == std::string::npos) continue;
    const std::string part = accessible_property(other, GTK_ACCESSIBLE_PROPERTY_LABEL).value_or("");
    if (part.empty()) continue;
    if (!name.empty()) name += " ";
    name += part;
  }
  return name;
}

// The topmost widget above `widget`: its window, or the root of a tree not in one.
inline GtkWidget* topmost(GtkWidget* widget) {
  while (GtkWidget* parent = gtk_widget_get_parent(widget)) widget = parent;
  return widget;
}

inline std::string accessible_name(GtkWidget* widget) {
  std::vector<GtkWidget*> scope;
  collect_widgets(topmost(widget), scope);
  return accessible_name(widget, scope);
}

inline bool is_control_role(GtkAccessibleRole role) {
  switch (role) {
    case GTK_ACCESSIBLE_ROLE_BUTTON:
    case GTK_ACCESSIBLE_ROLE_CHECKBOX:
    case GTK_ACCESSIBLE_ROLE_RADIO:
    case GTK_ACCESSIBLE_ROLE_SWITCH:
    case GTK_ACCESSIBLE_ROLE_MENU_ITEM:
    case GTK_ACCESSIBLE_ROLE_MENU_ITEM_CHECKBOX:
    case GTK_ACCESSIBLE_ROLE_MENU_ITEM_RADIO:
      return true;
    default:
      return false;
  }
}

// "GtkButton (tooltip “Back”) in AdwHeaderBar > GtkBox > ..." for a failure message.
inline std::string describe_widget(GtkWidget* widget) {
  std::string text = G_OBJECT_TYPE_NAME(widget);
  if (const char* tip = gtk_widget_get_tooltip_text(widget)) text += std::string(" (tooltip “") + tip + "”)";
  if (!gtk_widget_get_visible(widget)) text += " [hidden]";
  std::string path;
  for (GtkWidget* p = gtk_widget_get_parent(widget); p; p = gtk_widget_get_parent(p)) {
    std::string step = G_OBJECT_TYPE_NAME(p);
    const char* name = gtk_widget_get_name(p);
    if (name && *name && step != name) step += std::string("#") + name;
    path = path.empty() ? step : step + " > " + path;
  }
  return text + " in " + path;
}

inline bool has_ancestor_of_type(GtkWidget* widget, const char* type_name) {
  for (GtkWidget* p = gtk_widget_get_parent(widget); p; p = gtk_widget_get_parent(p))
    if (std::string(G_OBJECT_TYPE_NAME(p)) == type_name) return true;
  return false;
}

// Parts the toolkit builds inside its own widgets and never shows here: the
// column headers of an entry completion's tree view, an expander row's enable
// switch while the row doesn't ask for it, and the window of a tooltip that the
// pointer resting over the window brought up (read out as its widget's description).
inline bool toolkit_internal_hidden(GtkWidget* widget) {
  if (has_ancestor_of_type(widget, "GtkTreeView") || has_ancestor_of_type(widget, "GtkTooltipWindow")) return true;
  return !gtk_widget_get_visible(widget) && GTK_IS_SWITCH(widget) && has_ancestor_of_type(widget, "AdwExpanderRow");
}

// Every control under `root` (root included, hidden ones too: they show later)
// whose accessible name is empty, described for a failure message.
inline std::vector<std::string> unnamed_controls(GtkWidget* root) {
  std::vector<GtkWidget*> scope;
  collect_widgets(topmost(root), scope);
  std::vector<GtkWidget*> under;
  collect_widgets(root, under);
  std::vector<std::string> out;
  for (GtkWidget* w : under) {
    if (!is_control_role(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(w)))) continue;
    if (toolkit_internal_hidden(w)) continue;
    if (accessible_name(w, scope).empty()) out.push_back(describe_widget(w));
  }
  return out;
}

// Roles a screen reader announces by name: controls, entries, drop-downs,
// lists, grids, tables and images.
inline bool is_announced_role(GtkAccessibleRole role) {
  if (is_control_role(role)) return true;
  switch (role) {
    case GTK_ACCESSIBLE_ROLE_TEXT_BOX:
    case GTK_ACCESSIBLE_ROLE_SEARCH_BOX:
    case GTK_ACCESSIBLE_ROLE_SPIN_BUTTON:
    case GTK_ACCESSIBLE_ROLE_COMBO_BOX:
    case GTK_ACCESSIBLE_ROLE_LIST:
    case GTK_ACCESSIBLE_ROLE_LIST_BOX:
    case GTK_ACCESSIBLE_ROLE_GRID:
    case GTK_ACCESSIBLE_ROLE_TABLE:
    case GTK_ACCESSIBLE_ROLE_TREE_GRID:
    case GTK_ACCESSIBLE_ROLE_IMG:
      return true;
    default:
      return false;
  }
}

// A control a screen reader speaks as one thing, by its name: what it holds
// (a button's icon, an entry's text, a drop-down's arrow) is part of it.
inline bool is_atomic_role(GtkAccessibleRole role) {
  if (is_control_role(role)) return true;
  switch (role) {
    case GTK_ACCESSIBLE_ROLE_TEXT_BOX:
    case GTK_ACCESSIBLE_ROLE_SEARCH_BOX:
    case GTK_ACCESSIBLE_ROLE_SPIN_BUTTON:
    case GTK_ACCESSIBLE_ROLE_COMBO_BOX:
    case GTK_ACCESSIBLE_ROLE_TAB:
    case GTK_ACCESSIBLE_ROLE_OPTION:
      return true;
    default:
      return false;
  }
}

inline bool accessible_hidden(GtkWidget* widget) {
  GtkAccessible* accessible = GTK_ACCESSIBLE(widget);
  if (!gtk_test_accessible_has_state(accessible, GTK_ACCESSIBLE_STATE_HIDDEN)) return false;
  char* actual = gtk_test_accessible_check_state(accessible, GTK_ACCESSIBLE_STATE_HIDDEN, TRUE);
  const bool hidden = actual == nullptr;  // the check hands back nothing when the value matches
  g_free(actual);
  return hidden;
}

// "Name Name": a name said twice over (a label and a widget labelling it with the same text).
inline bool is_doubled(const std::string& name) {
  if (name.size() < 3 || name.size() % 2 == 0) return false;
  const std::size_t half = name.size() / 2;
  return name[half] == ' ' && name.compare(0, half, name, half + 1, half) == 0;
}

// A name that reads as a toolkit type ("gtkmm__GtkEntry", "GtkListBox").
inline bool is_type_name(const std::string& name) {
  return name.rfind("gtkmm__", 0) == 0 || (!name.empty() && g_type_from_name(name.c_str()) != 0);
}

// Where a name comes from, for a failure message: the widget's own label and
// the labels of the widgets it is labelled by.
inline std::string name_sources(GtkWidget* widget, const std::vector<GtkWidget*>& scope) {
  std::string out = "label “" + accessible_property(widget, GTK_ACCESSIBLE_PROPERTY_LABEL).value_or("") + "”";
  GtkAccessible* accessible = GTK_ACCESSIBLE(widget);
  if (!gtk_test_accessible_has_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY)) return out;
  char* refs = gtk_test_accessible_check_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY, nullptr);
  const std::string list = refs ? refs : "";
  g_free(refs);
  out += ", labelled by";
  for (GtkWidget* other : scope) {
    char address[32];
    std::snprintf(address, sizeof address, "<%p>", static_cast<void*>(other));
    if (list.find(address) == std::string::npos) continue;
    out += std::string(" ") + G_OBJECT_TYPE_NAME(other) + " “" +
           accessible_property(other, GTK_ACCESSIBLE_PROPERTY_LABEL).value_or("") + "”";
  }
  return out;
}

// Each widget under `root` that a screen reader would announce badly, with why:
// no name (it would read out the widget's type name instead), the same words
// twice, or a type name. Subtrees hidden from the accessibility tree are
// skipped; widgets not shown now are looked at too, as they show later.
inline std::vector<std::string> badly_named(GtkWidget* root) {
  std::vector<GtkWidget*> scope;
  collect_widgets(topmost(root), scope);
  std::vector<std::string> out;
  std::function<void(GtkWidget*, bool)> walk = [&](GtkWidget* w, bool inside_control) {
    if (accessible_hidden(w) || toolkit_internal_hidden(w)) return;
    // libadwaita's own structure: the list a group or an expander row keeps its
    // rows in (named by the group's title when it has one), and a row's icon.
    const std::string type = G_OBJECT_TYPE_NAME(w);
    const GtkWidget* parent = gtk_widget_get_parent(w);
    const bool adwaita_part =
        (type == "GtkListBox" && (has_ancestor_of_type(w, "AdwPreferencesGroup") || has_ancestor_of_type(w, "AdwExpanderRow")) &&
         parent && !GTK_IS_LIST_BOX_ROW(parent)) ||
        (type == "GtkImage" && (has_ancestor_of_type(w, "AdwActionRow") || has_ancestor_of_type(w, "AdwExpanderRow")) &&
         parent && std::string(G_OBJECT_TYPE_NAME(parent)) == "GtkBox");
    // A popover is a window of its own, whoever holds it.
    if (GTK_IS_POPOVER(w)) inside_control = false;
    const GtkAccessibleRole role = gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(w));
    // An image slot a row keeps for an icon it was never given shows nothing.
    const bool empty_image = GTK_IS_IMAGE(w) && !gtk_widget_get_visible(w) &&
                             gtk_image_get_storage_type(GTK_IMAGE(w)) == GTK_IMAGE_EMPTY;
    if (!inside_control && !empty_image && !adwaita_part && is_announced_role(role)) {
      const std::string name = accessible_name(w, scope);
      if (name.empty()) {
        out.push_back("no name: " + describe_widget(w));
      } else if (is_doubled(name)) {
        out.push_back("doubled “" + name + "” (" + name_sources(w, scope) + "): " + describe_widget(w));
      } else if (is_type_name(name)) {
        out.push_back("type name “" + name + "”: " + describe_widget(w));
      }
    }
    // A drop-down's list of choices is spoken as its items, by the drop-down.
    if (role == GTK_ACCESSIBLE_ROLE_COMBO_BOX) return;
    const bool below_control = inside_control || is_atomic_role(role);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c, below_control);
  };
  walk(root, false);
  return out;
}

// The first widget under `root` whose accessible name is `name` (tests find controls this way).
inline GtkWidget* find_by_accessible_name(GtkWidget* root, const std::string& name) {
  std::vector<GtkWidget*> under;
  collect_widgets(root, under);
  for (GtkWidget* w : under)
    if (accessible_name(w) == name) return w;
  return nullptr;
}

}  // namespace cvtest
