/*
 * Checks how log text is made fit to show, one line at a time with sanitize_line and then as the
 * last lines of a file with tail_lines. TailKind selects the treatment: Serial removes whole
 * escape sequences and honours lone carriage returns, while Log drops just the control characters.
 * The file tests share a fixture that gives each test its own directory and log path.
 */
#include "core/text_tail.hpp"

#include <gtest/gtest.h>

#include "support/test_root.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace cvd {
namespace {

TEST(Sanitize, LinesAreValidAndPrintable) {
  struct Case {
    const char* name;
    std::string raw;
    TailKind kind;
    std::string want;
  };
  // The literals are split after some hex escapes because C++ would read a following b or c as
  // another hex digit.
  Case cases[] = {
      {"invalid byte replaced", "a\xff" "b", TailKind::Log, "a\xEF\xBF\xBD" "b"},
      {"controls but tab dropped", "a\x01\tb\x7f" "c", TailKind::Log, "a\tbc"},
      {"escape left in log loses only ESC", "\x1b[31mred", TailKind::Log, "[31mred"},
      {"ansi removed from serial", "\x1b[1;31mred\x1b[0m \x1b]0;title\a!", TailKind::Serial, "red !"},
      {"lone CR keeps the text after it", "progress 10%\rprogress 99%", TailKind::Serial, "progress 99%"},
      {"CRLF line end is not a lone CR", "booted\r", TailKind::Serial, "booted"},
      // "report\u202Etxt.exe" would show as "reportexe.txt".
      {"bidirectional controls dropped", "report\xE2\x80\xAEtxt.exe \xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       TailKind::Log, "reporttxt.exe x"},
      {"right-to-left text itself kept", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", TailKind::Serial,
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_line(c.raw, c.kind), c.want) << c.name;
}

class TailFile : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test writes to a path without a directory.
  void SetUp() override {
    dir_ = cvtest::make_test_root("tail").string();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/qemu.log";
  }
  // The file goes first, since rmdir removes only empty directories.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so a
  // following tail_lines sees all of it.
  void write(const std::string& s) { std::ofstream(path_, std::ios::binary) << s; }
  std::string dir_, path_;
};

TEST_F(TailFile, LastLinesInOrder) {
  write("one\ntwo\nthree\n");
  EXPECT_EQ(tail_lines(path_, 2, TailKind::Log), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(tail_lines(path_, 10, TailKind::Log), (std::vector<std::string>{"one", "two", "three"}));
  write("no newline at end");
  EXPECT_EQ(tail_lines(path_, 5, TailKind::Log), (std::vector<std::string>{"no newline at end"}));
  EXPECT_TRUE(tail_lines(dir_ + "/absent.log", 5, TailKind::Log).empty());
}

TEST_F(TailFile, LinesAcrossBlocksAndLongLinesAreCut) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";  // > 64 KiB
  big += std::string(10000, 'x') + "\n";
  write(big);
  auto lines = tail_lines(path_, 3, TailKind::Log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "line 19998");
  EXPECT_EQ(lines[1], "line 19999");
  // The limit is in bytes and includes the mark: 4093 x's and the three-byte ellipsis make 4096.
  EXPECT_EQ(lines[2].size(), 4096u);
  EXPECT_EQ(lines[2].substr(4093), "\xE2\x80\xA6");
  EXPECT_EQ(tail_lines(path_, 5000, TailKind::Log).size(), 5000u);
}

}  // namespace
}  // namespace cvd
