#pragma once
// Presses keys as a user does: XTest events through the test's own X server, which
// hands them to the window holding the input focus, so GTK routes them to its focus
// widget, its default widget and its shortcuts as it does for a person's keyboard.

#include <gtk/gtk.h>

#include <initializer_list>
#include <vector>

#include "support/main_loop.hpp"

// Xlib's own headers would come before gtkmm's in some test programs, whose names
// they break: the three calls are declared as Xlib and GDK declare them.
extern "C" {
struct _XDisplay;
int XTestFakeKeyEvent(struct _XDisplay* display, unsigned int keycode, int is_press, unsigned long delay);
int XFlush(struct _XDisplay* display);
int XSetInputFocus(struct _XDisplay* display, unsigned long window, int revert_to, unsigned long time);
struct _XDisplay* gdk_x11_display_get_xdisplay(GdkDisplay* display);
unsigned long gdk_x11_surface_get_xid(GdkSurface* surface);
}

namespace cvtest {

// Presses `keys` in order (GDK_KEY_Control_L, GDK_KEY_n for Ctrl+N) and releases them in
// reverse; false when the display is no X display or a key has no key code.
inline bool press_keys(std::initializer_list<guint> keys) {
  GdkDisplay* display = gdk_display_get_default();
  const GType x11 = g_type_from_name("GdkX11Display");
  if (!display || !x11 || !G_TYPE_CHECK_INSTANCE_TYPE(display, x11)) return false;
  struct _XDisplay* x = gdk_x11_display_get_xdisplay(display);
  std::vector<guint> codes;
  for (guint key : keys) {
    GdkKeymapKey* found = nullptr;
    int count = 0;
    if (!gdk_display_map_keyval(display, key, &found, &count) || count == 0) return false;
    codes.push_back(found[0].keycode);
    g_free(found);
  }
  constexpr unsigned long kNow = 0;  // CurrentTime
  for (guint code : codes) XTestFakeKeyEvent(x, code, 1, kNow);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(x, *it, 0, kNow);
  XFlush(x);
  return true;
}

// Waits until `window` holds the keyboard focus (it was presented and mapped), so keys
// pressed next reach it.
inline bool wait_active(GtkWindow* window, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return pump_until([window] { return gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_window_is_active(window); },
                    limit);
}

// Gives `window` the keyboard as the window manager does when a window above it
// closes (the test's display runs none).
inline bool give_keyboard_to(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!display || !surface) return false;
  struct _XDisplay* x = gdk_x11_display_get_xdisplay(display);
  XSetInputFocus(x, gdk_x11_surface_get_xid(surface), 2 /* RevertToParent */, 0 /* CurrentTime */);
  XFlush(x);
  return wait_active(window);
}

// The widget of `window` that has the keyboard focus; an entry's inner text counts as the entry.
inline GtkWidget* focused_widget(GtkWindow* window) {
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
  if (focus && GTK_IS_TEXT(focus))
    for (GtkWidget* up = gtk_widget_get_parent(focus); up; up = gtk_widget_get_parent(up))
      if (GTK_IS_ENTRY(up) || GTK_IS_PASSWORD_ENTRY(up) || GTK_IS_SPIN_BUTTON(up)) return up;
  return focus;
}

}  // namespace cvtest
