/*
 * Drives a machine's console from a "commands" file that is read again on every tick. It waits for
 * the machines, opens the console tab of the chosen one, waits for a connected screen with a
 * frame, then alternates between reporting status changes and running the lines beyond those
 * already done. Each stage schedules the next through a timer or a capture callback, so the main
 * loop keeps running in between. The count of lines done travels as an argument, while the last
 * status line lives in the shared state.
 */
#include "automation/console_exercise.hpp"

#include <filesystem>
#include <functional>

#include <glib.h>
#include <gtkmm.h>
#include <nlohmann/json.hpp>

#include "automation/automation_output.hpp"
#include "automation/console_script.hpp"
#include "automation/save_widget_png.hpp"
#include "automation/timeout.hpp"
#include "automation/widget_search.hpp"
#include "pages/console_native/console_view.hpp"
#include "pages/console_native/send_keys.hpp"
#include "shell/app_state.hpp"
#include "shell/router.hpp"

namespace cv {

namespace {

// A file that is missing, unreadable or not valid UTF-8 reads as no commands, so the exercise
// keeps polling. The check also lets type_text step through the text by whole characters.
std::string read_commands(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / "commands").string();
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return "";
  std::string text(contents, length);
  g_free(contents);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return "";
  return text;
}

std::string status_line(ConsoleView& view) {
  // Before the first frame there is no size, and the line reports "screen 0x0".
  const auto size = console_frame_size(view).value_or(std::pair{0, 0});
  const int width = size.first;
  const int height = size.second;
  return "screen " + std::to_string(width) + "x" + std::to_string(height) + ", focus " +
         (view.screen->has_focus() ? "true" : "false") + ", status \"" + label_text(*view.status_label) + "\"";
}

// Shift goes down before the key and up after it, as on a real keyboard; otherwise the guest would
// see the unshifted character.
void press_key(ConsoleView& view, const KeyStroke& key) {
  if (key.shift) on_console_key(view, true, kShiftKeysym, kShiftKeycode);
  on_console_key(view, true, key.keysym, key.keycode);
  on_console_key(view, false, key.keysym, key.keycode);
  if (key.shift) on_console_key(view, false, kShiftKeysym, kShiftKeycode);
}

// Characters without a key are reported and skipped, and the rest is still typed. Enter follows at
// the end, so key_for_character must have an entry for the newline.
void type_text(ConsoleView& view, const std::string& text) {
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    const char32_t c = g_utf8_get_char(p);
    if (const auto key = key_for_character(c))
      press_key(view, *key);
    else
      automation_line("   (no key for " + quoted_character(c) + ")");
  }
  press_key(view, *key_for_character('\n'));
}

void press_type_button() {
  if (find_button("Type"))
    automation_line("   pressed Type");
  else
    automation_line("FAIL no Type button");
}

void save_frame(ConsoleView& view, const std::string& dir, const std::string& name) {
  const auto texture = console_frame_texture(view);
  const std::string path = exercise_file_path(dir, name);
  const bool saved =
      texture && path.find('\0') == std::string::npos && gdk_texture_save_to_png(texture->gobj(), path.c_str());
  automation_line(saved ? "   saved" : "FAIL save");
}

// Captures the full-screen window when one is open, else the main window, once it
// shows what the commands before asked for (a full screen just opened, a scale
// just changed); then `then`.
void shoot(const ConsoleViewPtr& view, const std::string& dir, const std::string& name, std::function<void()> then) {
  capture_when_shown(
      [view]() -> Gtk::Widget* {
        if (Gtk::Widget* full = view->full_screen_window.get().get()) return full;
        return app()->window;
      },
      exercise_file_path(dir, name), std::move(then));
}

// Runs one command line other than "shot"; false once "quit" ended the mode.
bool run_command(const ConsoleViewPtr& view, const std::string& dir, const std::string& line) {
  automation_line("> " + line);
  const auto [word, argument] = split_command(line);
  if (word == "combo") {
    // The argument must equal a table label exactly. The first match is sent and ends the command.
    for (const SendKeysEntry& entry : kSendKeysTable) {
      if (entry.label == argument) {
        send_guest_keys(view, send_keys_body(entry), std::string(entry.label));
        return true;
      }
    }
    automation_line("FAIL no combination " + argument);
  } else if (word == "paste") {
    // The clipboard is filled before the dialog opens, so the dialog has this text to offer. The
    // button is pressed 800 ms later from a timer, and the command returns at once: lines that
    // follow don't wait for the typing.
    if (Gtk::Window* window = app()->window) window->get_clipboard()->set_text(argument);
    show_paste_as_keys_dialog(view);
    after_ms(800, press_type_button);
  } else if (word == "scale") {
    // The toolbar control is left as it is; only the view changes.
    on_scale_to_fit_toggled(*view, argument != "off");
  } else if (word == "focus") {
    view->screen->grab_focus();
  } else if (word == "save") {
    save_frame(*view, dir, argument);
  } else if (word == "type") {
    type_text(*view, argument);
  } else if (word == "full") {
    open_console_full_screen(view);
  } else if (word == "quit") {
    automation_line("console exercise done");
    automation_quit();
    return false;
  } else {
    automation_line("   (unknown command)");
  }
  return true;
}

}  // namespace

void start_console_exercise(const std::string& dir, int tries) {
  AppStatePtr state = app();
  // Tries 0 to 99 each wait 200 ms, about 20 seconds in all. After that the choice is made from
  // whatever machines are known, which may end in the FAIL line below.
  if (tries <= 99 && !state->model->machines_loaded()) {
    after_ms(200, [dir, tries] { start_console_exercise(dir, tries + 1); });
    return;
  }
  const auto chosen = choose_console_machine(state->model->machines(), wanted_machine_from_env("CORRIVAN_SNAPSHOT_VM"));
  if (!chosen) {
    automation_line("FAIL no running virtual machine");
    automation_quit();
    return;
  }
  automation_line("console of " + *chosen);
  open_vm_tab(*state, *chosen, "console");
  after_ms(500, [dir] { await_console(dir, 0); });
}

void await_console(const std::string& dir, int count) {
  const ConsoleViewPtr view = current_console_view();
  const auto size = view ? console_frame_size(*view) : std::nullopt;
  // Being connected isn't enough: the size is known only once there is a frame, and both the PASS
  // line and the commands rely on it.
  if (view && view->status == ConsoleStatus::Connected && size) {
    automation_line("PASS connected " + std::to_string(size->first) + "x" + std::to_string(size->second));
    view->screen->grab_focus();
    graphene_rect_t bounds;
    // The bounds are relative to the main window, so a driver can aim pointer input at the screen.
    // The line is left out when there is no window or the bounds can't be computed.
    if (Gtk::Window* window = app()->window;
        window && gtk_widget_compute_bounds(GTK_WIDGET(view->screen->gobj()), GTK_WIDGET(window->gobj()), &bounds))
      automation_line("BOUNDS " + shortest_number(bounds.origin.x) + " " + shortest_number(bounds.origin.y) + " " +
                      shortest_number(bounds.size.width) + " " + shortest_number(bounds.size.height));
    console_exercise_tick(dir, std::make_shared<ConsoleExerciseState>(), 0);
    return;
  }
  // Counts 0 to 120 each wait 500 ms, so the console gets about a minute to connect.
  if (count <= 120) {
    after_ms(500, [dir, count] { await_console(dir, count + 1); });
    return;
  }
  automation_line("FAIL the console didn't connect (" + (view ? label_text(*view->status_label) : std::string()) +
                  ")");
  automation_quit();
}

// `done` is the number of lines already run. With 3 done and a file grown to 5 lines, this tick
// runs the lines at indexes 3 and 4 and passes 5 on.
void console_exercise_tick(const std::string& dir, const std::shared_ptr<ConsoleExerciseState>& state,
                           std::size_t done) {
  const ConsoleViewPtr view = current_console_view();
  if (!view) {
    // "none" can't equal a real status line, which starts with "screen". The absence is therefore
    // reported once, and the status is printed again when a console returns.
    if (state->last_status_line != "none") {
      automation_line("no console on screen");
      state->last_status_line = "none";
    }
    after_ms(250, [dir, state, done] { console_exercise_tick(dir, state, done); });
    return;
  }
  if (std::string line = status_line(*view); line != state->last_status_line) {
    automation_line(line);
    state->last_status_line = std::move(line);
  }
  // The list is shared because a capture's callback needs it after this function has returned.
  auto lines = std::make_shared<const std::vector<std::string>>(split_command_lines(read_commands(dir)));
  run_command_lines(dir, state, lines, done);
}

// Runs the lines in order from `from` and leaves exactly one follow-up behind: a tick, or a
// capture that resumes here. After "quit" it leaves none, which ends the polling. The callbacks
// copy `dir`, as a reference would not outlive the call. Lines after a "shot" come from the same
// reading of the file, not a new one.
void run_command_lines(const std::string& dir, const std::shared_ptr<ConsoleExerciseState>& state,
                       const std::shared_ptr<const std::vector<std::string>>& lines, std::size_t from) {
  for (std::size_t i = from; i < lines->size(); ++i) {
    // The view is fetched anew for every line, since an earlier command or a finished capture may
    // have left another console on screen, or none.
    const ConsoleViewPtr view = current_console_view();
    if (!view) {
      // The console went while a capture waited: the next tick goes on from here.
      after_ms(250, [dir, state, i] { console_exercise_tick(dir, state, i); });
      return;
    }
    const std::string& line = (*lines)[i];
    if (const auto [word, argument] = split_command(line); word == "shot") {
      // The lines after it run once the capture is made.
      automation_line("> " + line);
      shoot(view, dir, argument, [dir, state, lines, i] { run_command_lines(dir, state, lines, i + 1); });
      return;
    }
    if (!run_command(view, dir, line)) return;
  }
  const std::size_t next = lines->size();
  after_ms(250, [dir, state, next] { console_exercise_tick(dir, state, next); });
}

}  // namespace cv
