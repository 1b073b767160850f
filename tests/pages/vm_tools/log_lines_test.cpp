// The Logs tab's lines from a reply, and the edits that take the lines on
// screen to the next reply's.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "pages/vm_tools/log_lines.hpp"

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// Elements of other types are skipped without leaving a gap, so "two" directly follows "one".
TEST(ReplyLines, OnlyStringElementsInOrderMadeValid) {
  EXPECT_EQ(cv::reply_lines(json{{"lines", {"one", 2, nullptr, "two", {{"x", 1}}, "three"}}}),
            (Lines{"one", "two", "three"}));
  // The explicit length of 3 keeps the NUL inside the string; built from the literal alone, it
  // would end after "a". The NUL comes back as U+FFFD.
  EXPECT_EQ(cv::reply_lines(json{{"lines", {std::string("a\0b", 3)}}}), (Lines{"a\uFFFDb"}));
  for (const json& odd : {json(), json::array(), json{{"lines", "text"}}, json{{"other", {"x"}}}})
    EXPECT_TRUE(cv::reply_lines(odd).empty()) << odd.dump();
}

TEST(ReplyLines, PlaceholderByKind) {
  EXPECT_EQ(cv::log_placeholder("log"), "Nothing logged yet.");
  EXPECT_EQ(cv::log_placeholder("serial"),
            "Nothing yet. The guest writes here when it uses its first serial port (for example console=ttyS0).");
}

// What a buffer holding `shown` holds after the edit.
Lines apply(const Lines& shown, const cv::LinesEdit& edit, const Lines& next) {
  // With replace_all set, the other fields are not consulted.
  if (edit.replace_all) return next;
  Lines v = shown;
  // The last line goes before the front ones, while it is still sure to be the last of the shown
  // lines. What remains must match the first append_from lines of the next reply.
  if (edit.drop_last) v.pop_back();
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(edit.drop_front));
  EXPECT_EQ(v, Lines(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(edit.append_from)))
      << "kept lines differ from the start of the next ones";
  v.insert(v.end(), next.begin() + static_cast<std::ptrdiff_t>(edit.append_from), next.end());
  return v;
}

Lines numbered(int from, int to) {
  Lines out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(PlanLinesEdit, EditsOnlyWhatChanged) {
  struct Case {
    const char* name;
    Lines shown, next;
    bool replace_all;
    std::size_t drop_front;
    bool drop_last;
    std::size_t appended;
  };
  // The third line grows from "boot 10%" to "boot 10% done" and "next" follows. The edit drops the
  // old last line, keeps two, and appends from index 2, so 4 - 2 = 2 lines are added.
  Lines grown = numbered(0, 3);
  grown.back() = "boot 10%";
  Lines grown_next = numbered(0, 2);
  grown_next.insert(grown_next.end(), {"boot 10% done", "next"});
  const Case cases[] = {
      {"same lines", numbered(0, 5), numbered(0, 5), false, 0, false, 0},
      {"new lines at the end", numbered(0, 5), numbered(0, 8), false, 0, false, 3},
      {"a full tail moved on by 50", numbered(0, 2000), numbered(50, 2050), false, 50, false, 50},
      {"the last line was still being written", grown, grown_next, false, 0, true, 2},
      {"a new log after a restart", numbered(0, 5), Lines{"starting qemu"}, true, 0, false, 0},
      {"first reply", Lines{}, numbered(0, 3), true, 0, false, 0},
      {"repetitive log", Lines(10, "tick"), Lines(12, "tick"), false, 0, false, 2},
      {"placeholder gives way", Lines{"Nothing logged yet."}, numbered(0, 2), true, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::LinesEdit edit = cv::plan_lines_edit(c.shown, c.next);
    EXPECT_EQ(edit.replace_all, c.replace_all);
    if (!c.replace_all) {
      EXPECT_EQ(edit.drop_front, c.drop_front);
      EXPECT_EQ(edit.drop_last, c.drop_last);
      EXPECT_EQ(c.next.size() - edit.append_from, c.appended);
    }
    // An edit counts as changing nothing exactly when both lists are equal, whichever way it was
    // planned.
    EXPECT_EQ(edit.changes_nothing(c.next.size()), c.shown == c.next);
    EXPECT_EQ(apply(c.shown, edit, c.next), c.next);
  }
}

// Whatever two tails look like, the edit reproduces the second exactly.
TEST(PlanLinesEdit, AnyEditReachesTheNextLines) {
  // The fixed seed makes each run produce the same sequence, so a failing round can be reproduced.
  std::mt19937 random(20251216);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 2000; ++round) {
    Lines shown;
    // Just three different letters make repeated lines common, which gives many false overlaps for
    // the planner to cope with.
    for (int i = pick(12); i > 0; --i) shown.push_back(std::string(1, static_cast<char>('a' + pick(3))));
    Lines next = shown;
    // Imitates a moving tail: up to three lines leave the front, the last one sometimes grows, and
    // up to three arrive. The min keeps the erase within a list shorter than the number picked.
    next.erase(next.begin(), next.begin() + std::min<int>(pick(4), static_cast<int>(next.size())));
    if (!next.empty() && pick(3) == 0) next.back() += "x";
    for (int i = pick(4); i > 0; --i) next.push_back(std::string(1, static_cast<char>('a' + pick(3))));
    // About one round in ten ends with an empty reply, even when lines were shown.
    if (pick(10) == 0) next.clear();
    const cv::LinesEdit edit = cv::plan_lines_edit(shown, next);
    ASSERT_EQ(apply(shown, edit, next), next) << "round " << round;
  }
}

}  // namespace
