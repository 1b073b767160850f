// The Monitor tab's transcript entries and its Up-key history.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pages/vm_tools/monitor_text.hpp"

namespace {

TEST(MonitorExchange, CommandPromptAndTrimmedOutputEndInOneNewline) {
  // The reply's trailing CRLF is trimmed before a single newline is added back.
  EXPECT_EQ(cv::monitor_exchange("info status", "VM status: running\r\n"), "(qemu) info status\nVM status: running\n");
  // Empty output still gets its closing newline, so the prompt is followed by a blank line.
  EXPECT_EQ(cv::monitor_exchange("stop", ""), "(qemu) stop\n\n");
  // Trimming works on the output as a whole: the newline and two spaces before ide0 go, while the
  // indent of the inner floppy0 line stays.
  EXPECT_EQ(cv::monitor_exchange("info block", "\n  ide0: [not inserted]\n  floppy0: x\n\n"),
            "(qemu) info block\nide0: [not inserted]\n  floppy0: x\n");
  // The explicit length of 4 keeps the NUL inside the string. The NUL and the invalid UTF-8 byte
  // each become U+FFFD.
  EXPECT_EQ(cv::monitor_exchange("x", std::string("a\0b\xff", 4)), "(qemu) x\na\uFFFDb\uFFFD\n");
}

TEST(MonitorExchange, OutputIsTheReplysStringOnly) {
  EXPECT_EQ(cv::monitor_reply_output(nlohmann::json{{"output", "ok"}}), "ok");
  EXPECT_EQ(cv::monitor_reply_output(nlohmann::json{{"output", 1}}), "");
  EXPECT_EQ(cv::monitor_reply_output(nlohmann::json::object()), "");
  EXPECT_EQ(cv::monitor_reply_output(nlohmann::json()), "");
}

TEST(CommandHistory, UpGoesBackAndStopsAtTheOldest) {
  cv::CommandHistory history;
  EXPECT_EQ(history.older(), std::nullopt);
  EXPECT_EQ(history.cursor(), 0u);
  for (const char* c : {"A", "B", "C"}) history.record(c);
  std::vector<std::string> seen;
  // The fourth step has nothing older to reach, so it repeats A and the cursor stays at 3.
  for (int i = 0; i < 4; ++i) seen.push_back(*history.older());
  EXPECT_EQ(seen, (std::vector<std::string>{"C", "B", "A", "A"}));
  EXPECT_EQ(history.cursor(), 3u);
  history.record("D");  // sending starts again from the newest
  EXPECT_EQ(history.cursor(), 0u);
  EXPECT_EQ(history.older(), "D");
  history.record("D");  // repeats are kept
  EXPECT_EQ(history.size(), 5u);
}

}  // namespace
