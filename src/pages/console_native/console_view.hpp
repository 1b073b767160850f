#pragma once
// The Console tab: one ConsoleView per built view, holding its widgets, its
// connection to the machine's screen and what the user holds down. The root
// box keeps the record alive; every handler, timer and event holds only a weak
// reference, so a view that is gone makes them do nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <glib-object.h>
#include <glibmm/refptr.h>

#include "pages/console_native/console_status.hpp"
#include "shell/page_context.hpp"
#include "shell/borrow_cell.hpp"
#include "ui/gobject_ptr.hpp"
#include "ui/weak_widget.hpp"
#include "vnc/input_queue.hpp"
#include "vnc/shared_framebuffer.hpp"

typedef struct _GdkPaintable GdkPaintable;
namespace Gdk {
class Texture;
}
namespace Gtk {
class Box;
class Button;
class Frame;
class Label;
class Overlay;
class Picture;
class Spinner;
class Widget;
class Window;
}  // namespace Gtk

namespace cv {

struct VmSummary;

// The view's handle on one running connection. Dropping it closes the input
// queue, which ends the console thread at its next read.
struct ConsoleSession {
  std::shared_ptr<SharedFramebuffer> framebuffer;
  InputSender input_tx;
};

struct ConsoleView {
  ConsoleView();
  ~ConsoleView();  // drop_console_view
  ConsoleView(const ConsoleView&) = delete;
  ConsoleView& operator=(const ConsoleView&) = delete;

  // The model it reads its machine and engine from, and the shell whose window
  // parents its dialogs and whose application's shortcuts it switches off.
  PageContext context;
  std::string vm_id;
  std::string vm_name;
  WeakWidget root_box;
  Glib::RefPtr<Gtk::Frame> frame;
  Glib::RefPtr<Gtk::Overlay> stage;
  Glib::RefPtr<Gtk::Picture> screen;
  Glib::RefPtr<Gtk::Box> notice_box;
  Glib::RefPtr<Gtk::Spinner> spinner;
  Glib::RefPtr<Gtk::Label> notice_label;
  Glib::RefPtr<Gtk::Label> status_label;
  Glib::RefPtr<Gtk::Box> status_dot_box;
  Glib::RefPtr<Gtk::Button> reconnect_button;
  Glib::RefPtr<Gtk::Button> screenshot_button;
  Glib::RefPtr<Gtk::Button> full_screen_button;

  BorrowCell<std::optional<ConsoleSession>> session;
  // What `screen` shows: the last frame, in bands (screen_bands.hpp).
  GObjectPtr<GdkPaintable> image;
  // Hardware key code -> the keysym it was pressed with.
  BorrowCell<std::map<std::uint32_t, std::uint32_t>> held_keys;
  double pointer_x = 0;
  double pointer_y = 0;
  BorrowCell<Glib::RefPtr<Gtk::Window>> full_screen_window;
  std::uint32_t generation = 0;
  std::uint32_t confirmation_serial = 0;
  bool stats = false;
  ConsoleStatus status = ConsoleStatus::Connecting;
  bool mapped = false;
  bool scale_to_fit = true;
  std::uint8_t buttons = 0;
};

using ConsoleViewPtr = std::shared_ptr<ConsoleView>;
using ConsoleViewWeak = std::weak_ptr<ConsoleView>;

// The Console tab's content: the console view of a live machine, else a
// placeholder with a Start button.
Gtk::Widget* build_console_tab(const PageContext& context, const VmSummary& vm);
// The root box of a new console view.
Gtk::Widget* build_console_view(const PageContext& context, const VmSummary& vm);
// The view the Console tab built last on this thread, while it exists.
ConsoleViewPtr current_console_view();

// An icon, a label and, when asked, a drop-down arrow.
Gtk::Box* icon_label_box(const std::string& icon_name, const std::string& label, bool with_arrow);

// Scale to fit on or off: the picture may shrink and fills the stage, or
// keeps its size centred; the screen then takes the keyboard focus.
void on_scale_to_fit_toggled(ConsoleView& view, bool active);
// Enters full screen, or leaves it when the full-screen window is open.
void open_console_full_screen(const ConsoleViewPtr& view);
// The last frame as one texture, made when asked; none without a frame.
Glib::RefPtr<Gdk::Texture> console_frame_texture(const ConsoleView& view);
// The last frame's width and height; none without a frame.
std::optional<std::pair<int, int>> console_frame_size(const ConsoleView& view);
// A point of `screen` in framebuffer coordinates; none without a frame.
std::optional<std::pair<std::uint16_t, std::uint16_t>> widget_to_framebuffer(const ConsoleView& view, double x,
                                                                            double y);

// Connection and status.
void connect_console(const ConsoleViewPtr& view);
void set_console_status(ConsoleView& view, ConsoleStatus status);
// Ends the current connection without a new one (unmap, full screen closed with the tab gone).
void disconnect_console(ConsoleView& view);
// The label's current text.
std::string label_text(const Gtk::Label& label);

// Keyboard and pointer capture.
void attach_console_input(const ConsoleViewPtr& view);
void on_console_key(ConsoleView& view, bool down, std::uint32_t keyval, std::uint32_t keycode);
void queue_input_event(ConsoleView& view, InputEvent event);
void release_held_input(ConsoleView& view);
// Switches the application's shortcuts off while a console screen is the focus
// of an active window, and on again otherwise.
void update_app_accels();
// A screen that is going: it no longer counts for update_app_accels.
void forget_console_screen(Gtk::Widget& screen);

// Screenshots.
void on_save_screenshot_clicked(const ConsoleViewWeak& weak);

}  // namespace cv
