/*
 * Checks two text filters without starting a machine: one turns typed text into chords of QEMU key
 * names and reports what it could not type, the other returns the monitor command word it refuses,
 * or nothing when the command may pass.
 */
#include "vm/key_map.hpp"
#include "vm/monitor_policy.hpp"

#include <gtest/gtest.h>

namespace cvd {
namespace {

TEST(KeyMap, QcodesAreQemusOwnNames) {
  for (const char* k : {"ctrl", "alt", "delete", "ret", "f12", "kp_enter", "lang2", "1"})
    EXPECT_TRUE(is_qcode(k)) << k;
  for (const char* k : {"", "Ctrl", "enter", "control", "f25", "ctrl "}) EXPECT_FALSE(is_qcode(k)) << k;
}

TEST(KeyMap, TextBecomesUsLayoutChords) {
  TypedText t = text_to_keys("aZ!\n\t ~");
  std::vector<std::vector<std::string>> want{
      {"a"}, {"shift", "z"}, {"shift", "1"}, {"ret"}, {"tab"}, {"spc"}, {"shift", "grave_accent"}};
  ASSERT_EQ(t.chords.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(t.chords[i].keys, want[i]) << i;
  EXPECT_EQ(t.skipped, "");
}

TEST(KeyMap, CharactersWithoutAKeyAreSkippedOnceInOrder) {
  // The literal is split after \x01 because a hex escape would take the 2 as another digit. The
  // carriage return gives neither a chord nor a skipped entry.
  TypedText t = text_to_keys("é1€é\x01" "2\r\n");
  ASSERT_EQ(t.chords.size(), 3u);  // 1, 2, ret
  EXPECT_EQ(t.skipped, "é€\x01");
}

TEST(MonitorPolicy, OnlyHarmlessFirstWordsPass) {
  struct Case {
    const char* command;
    const char* refused;  // nullptr = passed
  };
  Case cases[] = {
      {"info status", nullptr},     {"  info   registers", nullptr}, {"sendkey ctrl-alt-delete", nullptr},
      {"q", nullptr},               {"help", nullptr},              {"migrate exec:sh", "migrate"},
      {"screendump /tmp/x.ppm", "screendump"}, {"drive_add 0 file=/etc/passwd", "drive_add"},
      {"hostfwd_add tcp::22-:22", "hostfwd_add"}, {"gdbserver", "gdbserver"}, {"information", "information"},
      {"INFO status", "INFO"},
  };
  // The whole first word counts, in its exact case: "information" isn't let through by "info", nor
  // is "INFO".
  for (const auto& c : cases) {
    auto got = refused_monitor_word(c.command);
    if (!c.refused) {
      EXPECT_FALSE(got.has_value()) << c.command;
    } else {
      ASSERT_TRUE(got.has_value()) << c.command;
      EXPECT_EQ(*got, c.refused);
    }
  }
}

}  // namespace
}  // namespace cvd
