// The console view's connection: the console thread it starts, the events it
// applies on the main thread, the status it shows and the retries.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <glib.h>
#include <gtkmm.h>

#include "engine/client/paths.hpp"
#include "format/machine_state.hpp"
#include "glyphs/glyphs.hpp"
#include "pages/console_native/console_view.hpp"
#include "pages/console_native/screen_bands.hpp"
#include "vnc/vnc_thread.hpp"

namespace cv {

namespace {

void write_stats_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Runs `fn` on the main context from any thread, in the order of the calls.
class MainContextPost {
 public:
  // Takes the context of the thread that constructs it, so construct it on the thread where the
  // functions must run. Copies share one reference to the context.
  MainContextPost() : context_(g_main_context_ref_thread_default(), &g_main_context_unref) {}

  void operator()(std::function<void()> fn) const {
    GSource* source = g_idle_source_new();
    // An idle source would otherwise wait behind redraws. Sources of equal priority run in the
    // order they were attached, which keeps the events in sequence.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_.get());
    g_source_unref(source);
  }

 private:
  std::shared_ptr<GMainContext> context_;
};

// What the console needs of its machine's summary in the application state.
struct MachineFacts {
  bool live = false;      // found, in a live state
  bool starting = false;  // found, "starting"
  bool console = false;   // found, with a console
};

// A machine missing from the model gives all false, the same as one that isn't live.
MachineFacts machine_facts(const ConsoleView& view) {
  const auto& vms = view.context.model->machines();
  auto it = vms.find(view.vm_id);
  if (it == vms.end()) return {};
  const VmSummary& vm = it->second;
  return {vm.state.is_live(), vm.state == MachineState::Starting, vm.console.value_or(false)};
}

// Much may have changed during the wait. The retry lapses if the view is gone or unmapped, if
// another connect or disconnect moved the generation on, or if a session exists. It also ends when
// the machine is no longer live, as no further timer is set here.
void reconnect_console_later(const ConsoleViewWeak& weak, std::uint32_t generation) {
  auto view = weak.lock();
  if (!view || view->generation != generation || !view->mapped || view->session.read()->has_value()) return;
  if (machine_facts(*view).live) connect_console(view);
}

void show_frame(ConsoleView& view) {
  std::shared_ptr<SharedFramebuffer> fb;
  {
    auto session = view.session.read();
    if (!session->has_value()) return;
    // The shared pointer keeps the framebuffer alive after the block ends, so the session isn't
    // held during the copy.
    fb = (*session)->framebuffer;
  }
  // Cleared before the copy: an update finishing meanwhile announces itself again.
  fb->frame_pending.store(false);
  const auto before = console_frame_size(view);
  if (!screen_bands_take(view.image.get(), *fb)) return;
  view.screenshot_button->set_sensitive(true);
  const auto after = console_frame_size(view);
  if (after != before && view.stats)
    write_stats_line("console: screen " + std::to_string(after->first) + "x" + std::to_string(after->second));
}

void show_cursor(ConsoleView& view, const ConsoleCursor& c) {
  Glib::RefPtr<Gdk::Cursor> cursor;
  if (c.width > 0 && c.height > 0) {
    auto bytes = Glib::Bytes::create(c.rgba.data(), c.rgba.size());
    auto texture = Gdk::MemoryTexture::create(c.width, c.height, Gdk::MemoryTexture::Format::R8G8B8A8, bytes,
                                              std::size_t{c.width} * 4);
    // The hot spot must lie inside the image: for a width of 16, a hot_x of 20 becomes 15.
    cursor = Gdk::Cursor::create(texture, std::min<int>(c.hot_x, c.width - 1), std::min<int>(c.hot_y, c.height - 1));
  } else {
    // An empty shape hides the pointer over the screen.
    cursor = Gdk::Cursor::create("none");
  }
  view.screen->set_cursor(cursor);
}

void on_session_error(const ConsoleViewPtr& view, const ConsoleError& error) {
  if (view->stats) write_stats_line("console: ended (" + error.message + ")");
  // The session goes first, so the releases queued by release_held_input find none and are
  // dropped; that call then just clears the held keys and buttons. The status must still be the
  // old one here, as it is read below.
  std::optional<ConsoleSession> ended = view->session.replace(std::nullopt);
  ended.reset();
  release_held_input(*view);

  const MachineFacts machine = machine_facts(*view);
  if (!machine.live) {
    // The machine page builds the tab again when the machine stops.
    set_console_status(*view, ConsoleStatus::WaitingForDisplay);
    return;
  }
  ConsoleStatus next = ConsoleStatus::WaitingForDisplay;
  // Only a connection that was up counts as lost; a refused or unfinished one is shown as waiting.
  if (!error.refused && view->status == ConsoleStatus::Connected) next = ConsoleStatus::Disconnected;
  set_console_status(*view, next);
  // Must follow set_console_status, which would overwrite these texts and start the spinner again.
  // The retry below is still set, so a console that appears later is picked up.
  if (error.refused && !machine.starting && !machine.console) {
    view->status_label->set_text(std::string(kNoConsoleText));
    view->notice_label->set_text(std::string(kNoConsoleNotice));
    view->spinner->stop();
  }
  // A weak pointer, so the timer doesn't keep a closed view alive.
  ConsoleViewWeak weak = view;
  const std::uint32_t generation = view->generation;
  Glib::signal_timeout().connect_once([weak, generation] { reconnect_console_later(weak, generation); },
                                      error.refused ? 1000 : 2000);
}

// One event of the console thread, on the main thread. Events of an older
// connection (or of a view that is gone) are dropped.
void console_session_event(const ConsoleViewWeak& weak, std::uint32_t generation, ConsoleEvent& event) {
  auto view = weak.lock();
  if (!view || view->generation != generation) return;
  // The last branch takes ConsoleError, so a new kind of event needs a branch of its own before
  // it.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ConsoleConnected>) {
          if (view->stats) write_stats_line("console: connected to \"" + e.name + "\"");
          set_console_status(*view, ConsoleStatus::Connected);
        } else if constexpr (std::is_same_v<E, ConsoleFrameReady>) {
          show_frame(*view);
        } else if constexpr (std::is_same_v<E, ConsoleCursor>) {
          show_cursor(*view, e);
        } else if constexpr (std::is_same_v<E, ConsoleBell>) {
          view->screen->error_bell();
        } else {
          on_session_error(view, e);
        }
      },
      event);
}

}  // namespace

// Brings the whole status area into line with one status. Text that differs from the standard look
// has to be set after this call.
void set_console_status(ConsoleView& view, ConsoleStatus status) {
  const ConsoleStatusLook look = console_status_look(status);
  view.status = status;
  // A send-keys confirmation borrows the short text for a moment.
  if (view.confirmation_serial == 0) view.status_label->set_text(std::string(look.short_text));
  while (Gtk::Widget* child = view.status_dot_box->get_first_child()) view.status_dot_box->remove(*child);
  view.status_dot_box->append(*status_dot(look.dot_word));
  const bool notice = !look.notice.empty();
  view.notice_box->set_visible(notice);
  view.notice_label->set_text(std::string(look.notice));
  if (notice) {
    view.spinner->start();
  } else {
    view.spinner->stop();
  }
  view.reconnect_button->set_visible(look.reconnect);
}

// The order matters. Held keys are released while the session is still there to carry them to the
// guest; the new generation then makes events already posted by the old connection stale; last,
// the session is dropped. Calling this without a session does no harm, but still cancels a waiting
// retry.
void disconnect_console(ConsoleView& view) {
  release_held_input(view);
  ++view.generation;
  std::optional<ConsoleSession> old = view.session.replace(std::nullopt);
}

void connect_console(const ConsoleViewPtr& view) {
  disconnect_console(*view);
  const std::optional<EngineClient>& client = view->context.model->engine();
  // Without an engine the old connection is already gone, the status stays as it was and no retry
  // is set.
  if (!client) return;

  auto framebuffer = std::make_shared<SharedFramebuffer>();
  InputQueue input = make_input_queue();
  // Read after disconnect_console has raised it, so this connection's events carry the current
  // number.
  const std::uint32_t generation = view->generation;
  ConsoleViewWeak weak = view;
  MainContextPost post;
  // Called on the console thread, so it leaves the view alone and posts the event; the weak
  // pointer is locked on the main thread. The lambda is mutable because the handler takes the
  // event by non-const reference.
  ConsoleEventSink sink = [post, weak, generation](ConsoleEvent event) {
    post([weak, generation, event = std::move(event)]() mutable { console_session_event(weak, generation, event); });
  };
  ConsoleStart start{*client, console_path(view->vm_id), framebuffer, input.receiver, std::move(sink)};
  start_vnc_thread(std::move(start), input.stopper);
  // The thread is already running, but its events wait for the main loop, which can't run them
  // until this function returns. By then the session and the Connecting status are in place.
  view->session.set(ConsoleSession{framebuffer, std::move(input.sender)});
  set_console_status(*view, ConsoleStatus::Connecting);
}

ConsoleView::~ConsoleView() {
  // drop_console_view: the record goes with its root box.
  if (stats) write_stats_line("console: closed");
  // The list of screens holds bare widget pointers, so this one has to leave it before the widget
  // goes. It also gives the application its shortcuts back if no other screen has focus.
  if (screen) forget_console_screen(*screen);
  // The member is emptied first, so nothing reached while the window is destroyed finds it there.
  // The overlay's child is taken out beforehand, so it isn't destroyed along with the window.
  if (Glib::RefPtr<Gtk::Window> window = full_screen_window.replace({})) {
    if (auto* overlay = dynamic_cast<Gtk::Overlay*>(window->get_child())) overlay->unset_child();
    gtk_window_destroy(window->gobj());
  }
  session.replace(std::nullopt);
}

}  // namespace cv
