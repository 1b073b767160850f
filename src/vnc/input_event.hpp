#pragma once
// Keyboard and pointer input queued for the console thread, and its encoding
// into RFB client messages.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace cv {

struct KeyInput {
  bool down = false;          // press or release
  std::uint32_t keysym = 0;   // the toolkit's key value (an X11 keysym)
  std::uint32_t evdev = 0;    // Linux evdev code: hardware key code - 8, or 0
  bool operator==(const KeyInput&) const = default;
};

// RFB button mask bits.
inline constexpr std::uint8_t kButtonLeft = 1;
inline constexpr std::uint8_t kButtonMiddle = 2;
inline constexpr std::uint8_t kButtonRight = 4;
inline constexpr std::uint8_t kWheelUp = 8;
inline constexpr std::uint8_t kWheelDown = 16;
inline constexpr std::uint8_t kWheelLeft = 32;
inline constexpr std::uint8_t kWheelRight = 64;

struct PointerInput {
  std::uint8_t buttons = 0;  // RFB button mask
  std::uint16_t x = 0;       // framebuffer coordinates
  std::uint16_t y = 0;
  bool operator==(const PointerInput&) const = default;
};

using InputEvent = std::variant<KeyInput, PointerInput>;

// The evdev code of a hardware key code (X11 key codes are evdev + 8).
inline std::uint32_t evdev_from_keycode(std::uint32_t keycode) { return keycode < 8 ? 0 : keycode - 8; }

// The QEMU key number (XT set 1, 0xE0-prefixed keys as code + 0x80) of an evdev
// code, or none for a key QEMU's extended key event cannot name.
std::optional<std::uint16_t> evdev_to_qnum(std::uint32_t evdev);

// Appends the event's RFB message(s) to `out`. With `extended_keys` (the server
// acknowledged QEMU's extended key event) a key with a QEMU number goes out in
// that form; otherwise as a KeyEvent, and a key without keysym is dropped.
void encode_input_event(const InputEvent& event, bool extended_keys, std::vector<std::uint8_t>& out);

}  // namespace cv
