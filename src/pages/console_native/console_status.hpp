#pragma once
// The four statuses of a console view and what each shows.

#include <cstdint>
#include <string_view>

namespace cv {

enum class ConsoleStatus : std::uint8_t { Connecting, Connected, WaitingForDisplay, Disconnected };

struct ConsoleStatusLook {
  std::string_view notice;      // over the screen; empty: the notice is hidden
  std::string_view short_text;  // in the toolbar
  std::string_view dot_word;    // the state word the status dot is drawn for
  bool reconnect = false;       // the Reconnect button shows
};

constexpr ConsoleStatusLook console_status_look(ConsoleStatus status) {
  switch (status) {
    case ConsoleStatus::Connecting:
      return {"Connecting to the console…", "Connecting…", "paused", false};
    case ConsoleStatus::Connected:
      return {"", "Connected", "running", false};
    case ConsoleStatus::WaitingForDisplay:
      return {"Waiting for the virtual machine's display…", "Waiting for the display…", "paused", false};
    case ConsoleStatus::Disconnected:
      return {"The console connection dropped. Reconnecting…", "Disconnected", "stopped", true};
  }
  return {};
}

// The texts shown for a console the engine refuses because it is turned off.
inline constexpr std::string_view kNoConsoleText = "No console";
inline constexpr std::string_view kNoConsoleNotice =
    "The console is turned off. Turn it on in Hardware, then restart the virtual machine.";

}  // namespace cv
