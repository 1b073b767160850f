#pragma once
// What a console thread tells the main thread.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace cv {

struct ConsoleConnected {
  std::string name;  // the server's desktop name
};
// An update was applied to the shared framebuffer.
struct ConsoleFrameReady {};
struct ConsoleCursor {
  std::vector<std::uint8_t> rgba;  // width x height x 4: red, green, blue, alpha
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
};
struct ConsoleBell {};
// The session ended; always the thread's last event.
struct ConsoleError {
  std::string message;
  bool refused = false;  // the engine answered the upgrade with 409
};

using ConsoleEvent = std::variant<ConsoleConnected, ConsoleFrameReady, ConsoleCursor, ConsoleBell, ConsoleError>;

// The sending end of the event channel: called on the console thread, never
// blocks, and a receiver that is gone simply drops the event.
using ConsoleEventSink = std::function<void(ConsoleEvent)>;

}  // namespace cv
