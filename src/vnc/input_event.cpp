/*
 * Turns pointer and key events into the bytes of RFB client messages, appended to the caller's
 * buffer. A key first has its evdev code looked up as a QEMU key number; that result and the
 * server's support for the extended form decide which of two key messages is written.
 */
#include "vnc/input_event.hpp"

#include <array>
#include <utility>

#include "vnc/rfb_wire.hpp"

namespace cv {

namespace {

// evdev 86..186 -> QEMU key number; 0 marks a code without one.
constexpr std::array<std::uint16_t, 101> kHighKeys = [] {
  std::array<std::uint16_t, 101> t{};
  constexpr std::pair<int, std::uint16_t> pairs[] = {
      {86, 0x56},  {87, 0x57},  {88, 0x58},  {89, 0x73},  {90, 0x78},  {91, 0x77},  {92, 0x79},
      {93, 0x70},  {94, 0x7b},  {95, 0x5c},  {96, 0x9c},  {97, 0x9d},  {98, 0xb5},  {99, 0xb7},
      {100, 0xb8}, {102, 0xc7}, {103, 0xc8}, {104, 0xc9}, {105, 0xcb}, {106, 0xcd}, {107, 0xcf},
      {108, 0xd0}, {109, 0xd1}, {110, 0xd2}, {111, 0xd3}, {113, 0xa0}, {114, 0xae}, {115, 0xb0},
      {116, 0xde}, {117, 0x59}, {119, 0xc6}, {121, 0x7e}, {124, 0x7d}, {125, 0xdb}, {126, 0xdc},
      {127, 0xdd}, {142, 0xdf}, {143, 0xe3}, {163, 0x99}, {164, 0xa2}, {165, 0x90}, {166, 0xa4},
      {172, 0xb2}, {183, 0x5d}, {184, 0x5e}, {185, 0x5f}, {186, 0x55},
  };
  // The table starts at code 86, so evdev 103 lands at index 17; codes not listed keep 0.
  for (const auto& [evdev, qnum] : pairs) t[static_cast<std::size_t>(evdev - 86)] = qnum;
  return t;
}();

}  // namespace

std::optional<std::uint16_t> evdev_to_qnum(std::uint32_t evdev) {
  // In this range both numberings agree. Codes 84 and 85 fall between the two ranges and have no
  // number.
  if (evdev >= 1 && evdev <= 83) return static_cast<std::uint16_t>(evdev);
  if (evdev >= 86 && evdev <= 186) {
    const std::uint16_t q = kHighKeys[evdev - 86];
    if (q != 0) return q;
  }
  return std::nullopt;
}

void encode_input_event(const InputEvent& event, bool extended_keys, std::vector<std::uint8_t>& out) {
  if (const auto* p = std::get_if<PointerInput>(&event)) {
    out.push_back(5);
    out.push_back(p->buttons);
    put_u16(out, p->x);
    put_u16(out, p->y);
    return;
  }
  const auto& key = std::get<KeyInput>(event);
  const auto qnum = evdev_to_qnum(key.evdev);
  if (qnum && extended_keys) {
    // Type 255, subtype 0 is QEMU's key message; unlike KeyEvent it carries a 16-bit down flag and
    // both keysym and key number.
    out.push_back(255);
    out.push_back(0);
    put_u16(out, key.down ? 1 : 0);
    put_u32(out, key.keysym);
    put_u32(out, *qnum);
  } else if (key.keysym != 0) {
    out.push_back(4);
    out.push_back(key.down ? 1 : 0);
    put_u16(out, 0);
    put_u32(out, key.keysym);
  }
}

}  // namespace cv
