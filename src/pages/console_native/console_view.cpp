/*
 * Builds the Console tab and moves its screen between the tab and a full-screen window. A live
 * machine gets a ConsoleView record, kept alive by object data on the tab's root box; the handlers
 * that need the record lock a weak pointer first. Mapping the root box connects and unmapping it
 * disconnects, unless a full-screen window is open. Full screen reparents the one `stage` widget,
 * so the picture and its connection carry on, and closing that window puts the stage back. The
 * functions at the end read the last frame out of the record's `image` for screenshots and pointer
 * mapping.
 */
#include "pages/console_native/console_view.hpp"

#include <cstdlib>

#include <gtkmm.h>

#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"
#include "glyphs/glyphs.hpp"
#include "pages/console_native/screen_bands.hpp"
#include "pages/console_native/screen_mapping.hpp"
#include "pages/console_native/send_keys.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"
#include "ui/labels.hpp"
#include "ui/widget_hold.hpp"

namespace cv {

namespace {

constexpr const char* kViewKey = "cv-console";

// Weak, so remembering the latest view doesn't keep its record alive after its root box has gone.
thread_local ConsoleViewWeak t_current_view;

// Run by GObject when the root box lets go of its data. It drops the box's share of the record; a
// handler that has locked the view at that moment keeps it until it returns.
void release_console_view(gpointer data) { delete static_cast<ConsoleViewPtr*>(data); }

// The model is asked again at click time, since the machine may have left it after the placeholder
// was built.
void on_console_start_clicked(const AppModel& model, const std::string& id) {
  if (model.machine(id)) send_power_action(id, "start");
}

Gtk::Widget* stopped_placeholder(const AppModelPtr& model, const VmSummary& vm) {
  Gtk::Widget* page = adw::status_page_new("video-display-symbolic", "The virtual machine isn't running",
                                           "Its screen shows here once it starts.");
  page->set_vexpand(true);
  auto* start = Gtk::make_managed<Gtk::Button>("Start");
  start->add_css_class("suggested-action");
  start->add_css_class("pill");
  start->set_halign(Gtk::Align::CENTER);
  // The id is copied into the handler because `vm` is only a reference and the button outlives
  // this call.
  start->signal_clicked().connect([model, id = vm.id] { on_console_start_clicked(*model, id); });
  adw::status_page_set_child(*page, start);
  return page;
}

void on_console_map(const ConsoleViewPtr& view) {
  view->mapped = true;
  connect_console(view);
}

// When it returns early, `mapped` stays true although the tab is hidden.
// on_full_screen_close_request settles that later by looking at the root box itself.
void on_console_unmap(ConsoleView& view) {
  // In full screen the stage lives in its own window and the connection goes on.
  if (*view.full_screen_window.read()) return;
  view.mapped = false;
  disconnect_console(view);
}

// Runs before the full-screen window is destroyed and rescues the stage from it. Returning false
// lets the normal close go on, also when the view is already gone.
bool on_full_screen_close_request(const ConsoleViewWeak& weak) {
  auto view = weak.lock();
  if (!view) return false;
  // Emptying the cell first marks full screen as over, so an unmap from here on disconnects again
  // and the next click on the button opens a new window.
  Glib::RefPtr<Gtk::Window> window = view->full_screen_window.replace({});
  if (window) {
    // A widget can have only one parent, so the stage must leave the overlay before the frame
    // takes it. The record's own reference keeps it alive in between.
    if (auto* overlay = dynamic_cast<Gtk::Overlay*>(window->get_child())) overlay->unset_child();
  }
  view->frame->set_child(*view->stage);
  view->screen->grab_focus();
  // The root box is held weakly and may be gone; that counts the same as a hidden tab.
  Glib::RefPtr<Gtk::Widget> root = view->root_box.get();
  if (!root || !root->get_mapped()) {
    // The tab was left while in full screen: this ends the connection.
    view->mapped = false;
    disconnect_console(*view);
  }
  return false;
}

}  // namespace

// With shrinking on, a 1920x1080 frame in a 1000x600 area is drawn about 1000x562, as the width is
// the tighter limit. With it off, the picture asks for its full 1920x1080 and the scroller around
// it shows scroll bars.
void on_scale_to_fit_toggled(ConsoleView& view, bool active) {
  view.scale_to_fit = active;
  view.screen->set_can_shrink(active);
  const Gtk::Align align = active ? Gtk::Align::FILL : Gtk::Align::CENTER;
  view.screen->set_halign(align);
  view.screen->set_valign(align);
  view.screen->grab_focus();
}

ConsoleView::ConsoleView() = default;

std::string label_text(const Gtk::Label& label) { return label.get_text(); }

// Made to be set as a button's child. Callers also give the button an accessible label of its own.
Gtk::Box* icon_label_box(const std::string& icon_name, const std::string& label, bool with_arrow) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  // The label says it all: the icons are decoration.
  auto* icon = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(icon_name));
  hide_from_screen_readers(*icon);
  box->append(*icon);
  box->append(*Gtk::make_managed<Gtk::Label>(label));
  if (with_arrow) {
    auto* arrow = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create("pan-down-symbolic"));
    hide_from_screen_readers(*arrow);
    box->append(*arrow);
  }
  return box;
}

// The choice is made once, from the state in `vm`; a machine that starts or stops later needs the
// tab built again.
Gtk::Widget* build_console_tab(const PageContext& context, const VmSummary& vm) {
  if (vm.state.is_live()) return build_console_view(context, vm);
  return stopped_placeholder(context.model, vm);
}

// Builds the widgets, fills the record, then connects the handlers. The root box takes ownership
// of the record last, and the connection starts only when that box is mapped.
Gtk::Widget* build_console_view(const PageContext& context, const VmSummary& vm) {
  auto view = std::make_shared<ConsoleView>();
  view->context = context;
  view->vm_id = vm.id;
  view->vm_name = vm.name;
  // Only the variable's presence counts: set to an empty value, it still turns the statistics on.
  view->stats = std::getenv("CORRIVAN_CONSOLE_STATS") != nullptr;
  // Handlers capture this one. A strong pointer would form a cycle, as the root box owns the
  // record and its child widgets own the handlers.
  ConsoleViewWeak weak = view;

  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  root->set_margin_top(12);
  root->set_margin_bottom(20);
  root->set_margin_start(20);
  root->set_margin_end(20);
  view->root_box.set(*root);

  auto* toolbar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  auto* dot_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  dot_box->set_valign(Gtk::Align::CENTER);
  dot_box->set_margin_start(4);
  // The dot and the text beside it match what console_status_look gives for Connecting, the status
  // a new record starts with.
  dot_box->append(*status_dot("paused"));
  toolbar->append(*dot_box);
  Gtk::Label* status_label = dim_label("Connecting…");
  status_label->add_css_class("caption");
  status_label->set_wrap(false);
  status_label->set_valign(Gtk::Align::CENTER);
  status_label->set_margin_start(2);
  toolbar->append(*status_label);
  auto* spacer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  spacer->set_hexpand(true);
  toolbar->append(*spacer);

  auto* scale = Gtk::make_managed<Gtk::CheckButton>("Scale to fit");
  // Set before the toggled handler is connected, so it doesn't run during the build. It must agree
  // with the record's `scale_to_fit` default and the picture's can-shrink setting below.
  scale->set_active(true);
  scale->set_tooltip_text("Scale the screen to fit the window");
  toolbar->append(*scale);

  auto* send_keys = Gtk::make_managed<Gtk::MenuButton>();
  send_keys->set_child(*icon_label_box("input-keyboard-symbolic", "Send keys", true));
  send_keys->set_tooltip_text("Send a key combination this computer would catch");
  set_accessible_label(*send_keys, "Send keys");
  attach_send_keys_menu(*send_keys, weak);
  toolbar->append(*send_keys);

  auto* paste = Gtk::make_managed<Gtk::Button>();
  paste->set_child(*icon_label_box("edit-paste-symbolic", "Paste as keys", false));
  paste->set_tooltip_text("Type text into the virtual machine");
  set_accessible_label(*paste, "Paste as keys");
  toolbar->append(*paste);

  auto* screenshot = Gtk::make_managed<Gtk::Button>();
  screenshot->set_icon_name("camera-photo-symbolic");
  screenshot->set_tooltip_text("Take screenshot");
  set_accessible_label(*screenshot, "Save a screenshot");
  // There is no frame to save yet. The button is kept in the record so that its state can be
  // changed later.
  screenshot->set_sensitive(false);
  toolbar->append(*screenshot);

  auto* full_screen = Gtk::make_managed<Gtk::Button>();
  full_screen->set_icon_name("view-fullscreen-symbolic");
  full_screen->set_tooltip_text("Full screen");
  set_accessible_label(*full_screen, "Full screen");
  toolbar->append(*full_screen);

  auto* reconnect = Gtk::make_managed<Gtk::Button>("Reconnect");
  reconnect->add_css_class("suggested-action");
  reconnect->set_visible(false);
  toolbar->append(*reconnect);
  root->append(*toolbar);

  auto* frame = Gtk::make_managed<Gtk::Frame>();
  frame->add_css_class("cv-console");
  frame->set_vexpand(true);
  auto* stage = Gtk::make_managed<Gtk::Overlay>();
  stage->add_css_class("cv-console-stage");
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_hexpand(true);
  scroller->set_vexpand(true);
  // The wheel goes to the guest, so scroll bars that show only while scrolling
  // would never show: an unscaled screen bigger than the tab gets real ones.
  scroller->set_overlay_scrolling(false);
  auto* screen = Gtk::make_managed<Gtk::Picture>();
  screen->add_css_class("cv-console-screen");
  screen->set_content_fit(Gtk::ContentFit::CONTAIN);
  screen->set_can_shrink(true);
  screen->set_focusable(true);
  set_accessible_label(*screen, "Virtual machine screen. Click to type into it.");
  // The record holds the paintable as well as the picture, because the frame functions at the end
  // read from it directly.
  view->image.reset(screen_bands_new());
  gtk_picture_set_paintable(screen->gobj(), view->image.get());
  // Realized again in the full-screen window, whose renderer may be another.
  screen->signal_realize().connect([weak, screen] {
    auto v = weak.lock();
    if (!v) return;
    // The renderer belongs to the window the picture sits in, so it can be asked for only once the
    // picture is realized, not while building.
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(GTK_WIDGET(screen->gobj())));
    screen_bands_draw_with_cairo(v->image.get(), renderer && GSK_IS_CAIRO_RENDERER(renderer));
  });
  scroller->set_child(*screen);
  stage->set_child(*scroller);
  auto* notice = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  notice->add_css_class("osd");
  notice->add_css_class("cv-console-notice");
  notice->set_halign(Gtk::Align::CENTER);
  notice->set_valign(Gtk::Align::CENTER);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  notice->append(*spinner);
  auto* notice_label = Gtk::make_managed<Gtk::Label>("");
  notice_label->set_wrap(true);
  notice_label->set_max_width_chars(50);
  notice->append(*notice_label);
  // The notice stays empty until the first status is shown.
  notice->set_visible(false);
  stage->add_overlay(*notice);
  frame->set_child(*stage);
  root->append(*frame);

  // These references let the widgets outlast a moment without a parent, which the stage goes
  // through on each move into and out of full screen.
  view->frame = hold_widget(frame);
  view->stage = hold_widget(stage);
  view->screen = hold_widget(screen);
  view->notice_box = hold_widget(notice);
  view->spinner = hold_widget(spinner);
  view->notice_label = hold_widget(notice_label);
  view->status_label = hold_widget(status_label);
  view->status_dot_box = hold_widget(dot_box);
  view->reconnect_button = hold_widget(reconnect);
  view->screenshot_button = hold_widget(screenshot);
  view->full_screen_button = hold_widget(full_screen);

  scale->signal_toggled().connect([weak, scale] {
    if (auto v = weak.lock()) on_scale_to_fit_toggled(*v, scale->get_active());
  });
  paste->signal_clicked().connect([weak] {
    if (auto v = weak.lock()) show_paste_as_keys_dialog(v);
  });
  screenshot->signal_clicked().connect([weak] { on_save_screenshot_clicked(weak); });
  full_screen->signal_clicked().connect([weak] {
    if (auto v = weak.lock()) open_console_full_screen(v);
  });
  reconnect->signal_clicked().connect([weak] {
    if (auto v = weak.lock()) connect_console(v);
  });
  attach_console_input(view);
  // Watched on the root box and not on the screen: the screen is unmapped and mapped again when it
  // changes windows, while the root box tells whether the tab itself is showing.
  root->signal_map().connect([weak] {
    if (auto v = weak.lock()) on_console_map(v);
  });
  root->signal_unmap().connect([weak] {
    if (auto v = weak.lock()) on_console_unmap(*v);
  });
  // From here the root box owns a share of the record. Without it the last strong pointer would go
  // when this function returns, and the handlers would find nothing to lock.
  g_object_set_data_full(G_OBJECT(root->gobj()), kViewKey, new ConsoleViewPtr(view), &release_console_view);
  t_current_view = view;
  return root;
}

ConsoleViewPtr current_console_view() { return t_current_view.lock(); }

// Works as a toggle. The order matters: the stage is taken out of the tab, placed in the new
// window, and the window is stored in the record before it is shown.
void open_console_full_screen(const ConsoleViewPtr& view) {
  if (Glib::RefPtr<Gtk::Window> open = view->full_screen_window.get()) {
    open->close();  // its close request puts the screen back
    return;
  }
  ConsoleViewWeak weak = view;
  Glib::RefPtr<Gtk::Window> window = Glib::make_refptr_for_instance<Gtk::Window>(Glib::wrap(GTK_WINDOW(gtk_window_new())));
  window->reference();  // the toolkit's toplevel list holds one too; ours goes with the record
  window->set_title(view->vm_name);
  window->add_css_class("cv-console-full");
  // Where no window manager makes it full screen, it still opens as large as the main window.
  if (Gtk::Window* main = shell_window(view->context.shell)) window->set_default_size(main->get_width(), main->get_height());
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  window->set_child(*overlay);

  // Moves the focus off the screen while it still has a parent, so the focused widget isn't inside
  // the part being taken out. The screen gets the focus back at the end.
  view->full_screen_button->grab_focus();
  // Only the stage leaves; the root box stays mapped, so this doesn't trigger on_console_unmap and
  // the connection holds.
  view->frame->unset_child();
  overlay->set_child(*view->stage);

  auto* leave = Gtk::make_managed<Gtk::Button>();
  leave->set_child(*icon_label_box("view-restore-symbolic", "Leave full screen", false));
  leave->add_css_class("osd");
  set_accessible_label(*leave, "Leave full screen");
  auto* revealer = Gtk::make_managed<Gtk::Revealer>();
  revealer->set_transition_type(Gtk::RevealerTransitionType::SLIDE_DOWN);
  revealer->set_halign(Gtk::Align::CENTER);
  revealer->set_valign(Gtk::Align::START);
  revealer->set_margin_top(12);
  revealer->set_child(*leave);
  revealer->set_reveal_child(true);
  overlay->add_overlay(*revealer);
  Gtk::Window* raw = window.get();
  close_window_on_click(*leave, *raw);

  auto motion = Gtk::EventControllerMotion::create();
  // Heights are counted from the top of the overlay: a pointer at 20 shows the button, one at 300
  // hides it.
  motion->signal_motion().connect([revealer](double, double y) { revealer->set_reveal_child(y < 48); });
  overlay->add_controller(motion);
  // The header hides after a while; the pointer near the top brings it back.
  Glib::signal_timeout().connect_once(
      [held = std::make_shared<WeakWidget>(*revealer)] {
        if (auto r = held->get()) static_cast<Gtk::Revealer*>(r.get())->set_reveal_child(false);
      },
      3000);
  // The false asks to run before the toolkit's default handler. That one destroys the window and
  // its children, so the stage has to be out by then.
  window->signal_close_request().connect([weak] { return on_full_screen_close_request(weak); }, false);

  // Must be stored before the user can leave the tab, since on_console_unmap looks here to decide
  // whether the connection goes on.
  view->full_screen_window.set(window);
  window->fullscreen();
  window->present();
  view->screen->grab_focus();
}

// Glib::wrap adds no reference of its own here, so the returned pointer takes over the one that
// came with the texture.
Glib::RefPtr<Gdk::Texture> console_frame_texture(const ConsoleView& view) {
  if (!view.image) return {};
  GdkTexture* texture = screen_bands_texture(view.image.get());
  if (!texture) return {};
  return Glib::wrap(texture);
}

// A width or height of 0 means no frame has been sized yet. Turning that into no value keeps zero
// sizes away from the coordinate mapping.
std::optional<std::pair<int, int>> console_frame_size(const ConsoleView& view) {
  if (!view.image) return std::nullopt;
  const int width = screen_bands_width(view.image.get()), height = screen_bands_height(view.image.get());
  if (width == 0 || height == 0) return std::nullopt;
  return std::pair{width, height};
}

// Uses the picture's size at the time of the call, so the result follows window resizing, the
// scale setting and full screen without anything being stored.
std::optional<std::pair<std::uint16_t, std::uint16_t>> widget_to_framebuffer(const ConsoleView& view, double x,
                                                                            double y) {
  const auto size = console_frame_size(view);
  if (!size) return std::nullopt;
  return map_to_framebuffer(x, y, size->first, size->second, view.screen->get_width(), view.screen->get_height());
}

}  // namespace cv
