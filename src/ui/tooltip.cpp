/*
 * Keeps each tooltip's text as data on the widget's GObject and answers GTK's query from there.
 */
#include "ui/tooltip.hpp"

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

namespace cv {

namespace {

constexpr const char* kTooltipKey = "cv-tooltip";

const char* stored_text(GObject* widget) { return static_cast<const char*>(g_object_get_data(widget, kTooltipKey)); }

gboolean on_query_tooltip(GtkWidget* widget, int, int, gboolean, GtkTooltip* tooltip, gpointer) {
  const char* text = stored_text(G_OBJECT(widget));
  if (!text || !*text) return FALSE;
  gtk_tooltip_set_text(tooltip, text);
  return TRUE;
}

}  // namespace

void set_tooltip(Gtk::Widget& widget, const std::string& text) {
  GtkWidget* w = widget.gobj();
  GObject* object = G_OBJECT(w);
  const char* now = stored_text(object);
  // Nothing to do when the text is unchanged, or when it is empty and none was ever stored.
  if (now ? text == now : text.empty()) return;
  // Clearing stores "" rather than removing the entry, so a null here means the first text and the
  // handler is connected once.
  if (!now) g_signal_connect(object, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
  // Frees the old copy, so `now` dangles from here on.
  g_object_set_data_full(object, kTooltipKey, g_strdup(text.c_str()), g_free);
  gtk_widget_set_has_tooltip(w, !text.empty());
  if (text.empty()) {
    gtk_accessible_reset_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
  } else {
    gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, text.c_str(), -1);
  }
  if (gtk_widget_get_mapped(w)) gtk_widget_trigger_tooltip_query(w);
}

std::string tooltip_of(const Gtk::Widget& widget) {
  const char* text = stored_text(G_OBJECT(widget.gobj()));
  return text ? text : "";
}

}  // namespace cv
