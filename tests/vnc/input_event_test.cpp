// Input encoding: the QEMU key numbers and the three client messages.
#include <gtest/gtest.h>

#include "rfb_script.hpp"
#include "vnc/input_event.hpp"

#include <set>

namespace cvtest {
namespace {

// The table probes the edges of the numbered ranges: 83 is followed by the gap 84 and 85, and 186
// is the last code with a number. The largest 32-bit value must give nothing, however far it lies
// beyond the known codes.
TEST(EvdevToQnum, NumbersTheKeysQemuCanName) {
  struct Case {
    std::uint32_t evdev;
    std::optional<std::uint16_t> qnum;
  } cases[] = {
      {0, std::nullopt},    {1, 1},    {30, 30},   {83, 83},   {84, std::nullopt}, {85, std::nullopt},
      {86, 0x56},           {96, 0x9c}, {97, 0x9d}, {99, 0xb7}, {100, 0xb8},        {101, std::nullopt},
      {102, 0xc7},          {111, 0xd3}, {112, std::nullopt},   {119, 0xc6},        {125, 0xdb},
      {128, std::nullopt},  {163, 0x99}, {172, 0xb2}, {182, std::nullopt},          {186, 0x55},
      {187, std::nullopt},  {0xffffffff, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::evdev_to_qnum(c.evdev), c.qnum) << c.evdev;

  // 83 codes of 1..83 and 47 of 86..186 have numbers, none twice.
  std::set<std::uint16_t> seen;
  int numbered = 0;
  // Going on to 299 passes the last numbered code, so a number given by mistake to, say, 200
  // raises the count.
  for (std::uint32_t e = 0; e < 300; ++e)
    if (auto q = cv::evdev_to_qnum(e)) {
      ++numbered;
      EXPECT_TRUE(seen.insert(*q).second) << "evdev " << e << " repeats " << *q;
    }
  // The count catches a key lost from the mapping that the table above doesn't list; giving
  // another key a number means changing it.
  EXPECT_EQ(numbered, 83 + 47);
}

// With the acknowledgement and a QEMU number, a key takes the 12-byte form: right Ctrl, evdev 97,
// sends keysym 0xffe4 and then 0x9d. Otherwise a nonzero keysym takes the 8-byte form, and a key
// with neither sends nothing. The pointer's 1023 and 767 become 03 ff and 02 ff.
TEST(EncodeInputEvent, PicksTheMessageForTheKeyAndTheServer) {
  struct Case {
    const char* name;
    cv::InputEvent event;
    bool extended;
    Bytes bytes;
  } cases[] = {
      {"A before the acknowledgement", cv::KeyInput{true, 0x61, 30}, false, Bytes("\x04\x01\0\0\0\0\0\x61", 8)},
      {"A pressed", cv::KeyInput{true, 0x61, 30}, true, Bytes("\xff\0\0\x01\0\0\0\x61\0\0\0\x1e", 12)},
      {"A released", cv::KeyInput{false, 0x61, 30}, true, Bytes("\xff\0\0\0\0\0\0\x61\0\0\0\x1e", 12)},
      {"right Ctrl", cv::KeyInput{true, 0xffe4, 97}, true, Bytes("\xff\0\0\x01\0\0\xff\xe4\0\0\0\x9d", 12)},
      {"Print Screen", cv::KeyInput{true, 0xff61, 99}, true, Bytes("\xff\0\0\x01\0\0\xff\x61\0\0\0\xb7", 12)},
      {"a numbered key without keysym", cv::KeyInput{true, 0, 30}, true, Bytes("\xff\0\0\x01\0\0\0\0\0\0\0\x1e", 12)},
      {"evdev 84 after the acknowledgement", cv::KeyInput{false, 0x3c, 84}, true, Bytes("\x04\0\0\0\0\0\0\x3c", 8)},
      {"evdev 0 after the acknowledgement", cv::KeyInput{true, 0x41, 0}, true, Bytes("\x04\x01\0\0\0\0\0\x41", 8)},
      {"no number and no keysym", cv::KeyInput{true, 0, 101}, true, Bytes()},
      {"no keysym before the acknowledgement", cv::KeyInput{true, 0, 30}, false, Bytes()},
      {"pointer", cv::PointerInput{1, 1023, 767}, false, Bytes("\x05\x01\x03\xff\x02\xff", 6)},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out{0x99};  // appended after what is there
    cv::encode_input_event(c.event, c.extended, out);
    // Appending lets the session join several queued events into one message. Where no bytes are
    // expected, the marker must be all that is left.
    EXPECT_EQ(to_bytes(out), Bytes("\x99") + c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace cvtest
