// Keyboard and pointer capture on the console's screen: every key goes to the
// guest while a screen has focus (the application's shortcuts are off for
// that time), and whatever is held down is released when focus leaves.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <gtkmm.h>

#include "pages/console_native/console_view.hpp"
#include "pages/console_native/key_log.hpp"
#include "pages/console_native/screen_mapping.hpp"

namespace cv {

namespace {

// The application whose shortcuts a console screen has switched off, set exactly
// while they are off, and what they were. The application is watched, not held:
// one that has gone has nothing to give back.
struct SavedAccels {
  GtkApplication* application = nullptr;
  std::vector<std::pair<Glib::ustring, std::vector<Glib::ustring>>> accels;
};

SavedAccels& saved_accels() {
  static thread_local SavedAccels saved;
  return saved;
}

// The application whose shortcuts a view's screen takes: its shell window's.
GtkApplication* view_application(const ConsoleView& view) {
  Gtk::Window* window = shell_window(view.context.shell);
  return window ? gtk_window_get_application(window->gobj()) : nullptr;
}

// Every console screen that exists. A screen moves between the main window and
// its full-screen window, and focus enters the new window before it leaves the
// old one, so the enter and leave events of one screen don't pair up: capture
// is worked out again from the windows once each focus change has settled.
struct ConsoleScreen {
  GtkWidget* screen;
  GtkApplication* application;  // whose shortcuts it takes
};

std::vector<ConsoleScreen>& console_screens() {
  static thread_local std::vector<ConsoleScreen> screens;
  return screens;
}

// The screen that is the focus widget of the window it is in, or null: what is
// typed into that window goes to the guest. (The toolkit keeps a window's focus
// widget while the window is inactive, and its focus events don't follow activation.)
const ConsoleScreen* focused_screen() {
  for (const ConsoleScreen& entry : console_screens()) {
    GtkRoot* root = gtk_widget_get_root(entry.screen);
    if (root && gtk_widget_get_visible(GTK_WIDGET(root)) && gtk_root_get_focus(root) == entry.screen) return &entry;
  }
  return nullptr;
}

void suspend_app_accels(GtkApplication* raw) {
  SavedAccels& saved = saved_accels();
  if (saved.application || !raw) return;
  saved.application = raw;
  g_object_add_weak_pointer(G_OBJECT(raw), reinterpret_cast<gpointer*>(&saved.application));
  Glib::RefPtr<Gtk::Application> application = Glib::wrap(raw, true);
  for (const Glib::ustring& name : application->list_action_descriptions()) {
    std::vector<Glib::ustring> accels = application->get_accels_for_action(name);
    if (accels.empty()) continue;
    saved.accels.emplace_back(name, std::move(accels));
    application->unset_accels_for_action(name);
  }
}

void restore_app_accels() {
  SavedAccels& saved = saved_accels();
  auto accels = std::exchange(saved.accels, {});
  GtkApplication* raw = std::exchange(saved.application, nullptr);
  if (!raw) return;
  g_object_remove_weak_pointer(G_OBJECT(raw), reinterpret_cast<gpointer*>(&saved.application));
  Glib::RefPtr<Gtk::Application> application = Glib::wrap(raw, true);
  for (const auto& [name, keys] : accels) application->set_accels_for_action(name, keys);
}

void queue_pointer(ConsoleView& view, std::uint8_t buttons) {
  if (auto at = widget_to_framebuffer(view, view.pointer_x, view.pointer_y))
    queue_input_event(view, PointerInput{buttons, at->first, at->second});
}

void on_console_motion(ConsoleView& view, double x, double y) {
  view.pointer_x = x;
  view.pointer_y = y;
  queue_pointer(view, view.buttons);
}

bool on_console_button(ConsoleView& view, GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) return false;
  const bool press = type == GDK_BUTTON_PRESS;
  std::uint8_t bit = 0;
  switch (gdk_button_event_get_button(event)) {
    case 1:
      bit = kButtonLeft;
      break;
    case 2:
      bit = kButtonMiddle;
      break;
    case 3:
      bit = kButtonRight;
      break;
    default:
      if (press) view.screen->grab_focus();
      return true;
  }
  if (press) {
    view.screen->grab_focus();
    view.buttons |= bit;
  } else {
    view.buttons &= static_cast<std::uint8_t>(~bit);
  }
  queue_pointer(view, view.buttons);
  return true;
}

// One press and one release per wheel click.
void send_wheel(ConsoleView& view, double delta, std::uint8_t negative_bit, std::uint8_t positive_bit) {
  const std::uint8_t bit = delta < 0 ? negative_bit : positive_bit;
  for (int i = 0, n = wheel_clicks(delta); i < n; ++i) {
    queue_pointer(view, view.buttons | bit);
    queue_pointer(view, view.buttons);
  }
}

bool on_console_scroll(ConsoleView& view, double dx, double dy) {
  send_wheel(view, dy, kWheelUp, kWheelDown);
  send_wheel(view, dx, kWheelLeft, kWheelRight);
  return true;
}

// Runs update_app_accels once the focus change under way has ended: while its
// events are delivered the windows' focus widgets are not yet final.
void update_app_accels_when_settled() {
  static thread_local sigc::connection pending;
  if (pending.connected()) return;
  pending = Glib::signal_idle().connect(
      [] {
        update_app_accels();
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

// Watches the focus widget of the window `screen` is in. A screen's own focus
// events are not enough: after a move between windows the toolkit may have told
// it that it lost focus while its new window still has it as focus widget, and
// then says nothing when that window's focus moves on.
void watch_window_focus(GtkWidget* screen) {
  GtkRoot* root = gtk_widget_get_root(screen);
  static const char* const kWatched = "cv-console-focus-watched";
  if (!root || g_object_get_data(G_OBJECT(root), kWatched)) return;
  g_object_set_data(G_OBJECT(root), kWatched, GINT_TO_POINTER(1));
  g_signal_connect(root, "notify::focus-widget",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { update_app_accels_when_settled(); }), nullptr);
}

// The screen takes the keys from the first one on.
void on_console_enter(GtkWidget* screen, GtkApplication* application) {
  suspend_app_accels(application);
  watch_window_focus(screen);
  update_app_accels_when_settled();
}

void on_console_leave(const ConsoleViewWeak& weak) {
  update_app_accels_when_settled();
  if (auto view = weak.lock()) release_held_input(*view);
}

}  // namespace

void queue_input_event(ConsoleView& view, InputEvent event) {
  if (view.status != ConsoleStatus::Connected) return;  // dropped, not kept for later
  auto session = view.session.read();
  if (session->has_value()) (*session)->input_tx.push(std::move(event));
}

void on_console_key(ConsoleView& view, bool down, std::uint32_t keyval, std::uint32_t keycode) {
  std::uint32_t keysym = keyval;
  {
    auto held = view.held_keys.write();
    if (down) {
      (*held)[keycode] = keyval;
    } else if (auto it = held->find(keycode); it != held->end()) {
      // Released with the keysym it was pressed with, whatever the modifiers did since.
      keysym = it->second;
      held->erase(it);
    }
  }
  if (view.stats) {
    std::fputs((console_key_line(down, keycode, keysym) + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  queue_input_event(view, KeyInput{down, keysym, evdev_from_keycode(keycode)});
}

void release_held_input(ConsoleView& view) {
  std::map<std::uint32_t, std::uint32_t> held = view.held_keys.replace({});
  for (const auto& [keycode, keysym] : held) queue_input_event(view, KeyInput{false, keysym, evdev_from_keycode(keycode)});
  if (view.buttons != 0) {
    view.buttons = 0;
    queue_pointer(view, 0);
  }
}

void update_app_accels() {
  if (const ConsoleScreen* screen = focused_screen())
    suspend_app_accels(screen->application);
  else
    restore_app_accels();
}

void forget_console_screen(Gtk::Widget& screen) {
  auto& screens = console_screens();
  GtkWidget* gone = GTK_WIDGET(screen.gobj());
  screens.erase(std::remove_if(screens.begin(), screens.end(), [gone](const ConsoleScreen& s) { return s.screen == gone; }),
                screens.end());
  update_app_accels();
}

void attach_console_input(const ConsoleViewPtr& view) {
  ConsoleViewWeak weak = view;
  Gtk::Picture& screen = *view->screen;

  auto keys = Gtk::EventControllerKey::create();
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [weak](guint keyval, guint keycode, Gdk::ModifierType) {
        if (auto v = weak.lock()) on_console_key(*v, true, keyval, keycode);
        return true;
      },
      false);
  keys->signal_key_released().connect([weak](guint keyval, guint keycode, Gdk::ModifierType) {
    if (auto v = weak.lock()) on_console_key(*v, false, keyval, keycode);
  });
  screen.add_controller(keys);

  GtkApplication* application = view_application(*view);
  console_screens().push_back({GTK_WIDGET(screen.gobj()), application});
  auto focus = Gtk::EventControllerFocus::create();
  focus->signal_enter().connect(
      [widget = GTK_WIDGET(screen.gobj()), application] { on_console_enter(widget, application); });
  focus->signal_leave().connect([weak] { on_console_leave(weak); });
  screen.add_controller(focus);

  auto motion = Gtk::EventControllerMotion::create();
  auto moved = [weak](double x, double y) {
    if (auto v = weak.lock()) on_console_motion(*v, x, y);
  };
  motion->signal_motion().connect(moved);
  motion->signal_enter().connect(moved);
  screen.add_controller(motion);

  // gtkmm 4.8 has no wrapper for the legacy controller.
  GtkEventController* legacy = gtk_event_controller_legacy_new();
  g_signal_connect_data(
      legacy, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer data) -> gboolean {
        auto v = static_cast<ConsoleViewWeak*>(data)->lock();
        return v ? on_console_button(*v, event) : FALSE;
      }),
      new ConsoleViewWeak(weak), [](gpointer data, GClosure*) { delete static_cast<ConsoleViewWeak*>(data); },
      GConnectFlags(0));
  gtk_widget_add_controller(GTK_WIDGET(screen.gobj()), legacy);

  auto scroll = Gtk::EventControllerScroll::create();
  scroll->set_flags(Gtk::EventControllerScroll::Flags::BOTH_AXES | Gtk::EventControllerScroll::Flags::DISCRETE);
  scroll->signal_scroll().connect(
      [weak](double dx, double dy) {
        auto v = weak.lock();
        return v ? on_console_scroll(*v, dx, dy) : true;
      },
      false);
  screen.add_controller(scroll);
}

}  // namespace cv
