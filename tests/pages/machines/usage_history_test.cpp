#include "history/usage_history.hpp"

#include <gtest/gtest.h>

#include "engine/records/vm_summary.hpp"

namespace cv {
namespace {

using Clock = UsageHistory::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point(seconds(1000));

TEST(UsageHistory, CloseUpdatesReplaceTheNewestSample) {
  UsageHistory h;
  h.record("a", true, 10.0, 100.0, t0);
  h.record("a", true, 20.0, 200.0, t0 + milliseconds(500));
  auto s = h.samples("a", t0 + milliseconds(500));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cpu, 20.0);
  EXPECT_EQ(s[0].rss, 200.0);
  EXPECT_EQ(s[0].time, t0 + milliseconds(500));

  // A run of updates each 0.5 s after the last keeps replacing: the list does not grow,
  // even though the first and the last lie far more than 0.8 s apart.
  for (int i = 2; i <= 10; ++i) h.record("a", true, double(i), std::nullopt, t0 + milliseconds(500 * i));
  s = h.samples("a", t0 + seconds(5));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cpu, 10.0);
  EXPECT_EQ(s[0].rss, std::nullopt);

  // 0.8 s exactly is old enough to keep.
  h.record("a", true, 11.0, std::nullopt, t0 + seconds(5) + milliseconds(800));
  EXPECT_EQ(h.samples("a", t0 + seconds(6)).size(), 2u);
}

TEST(UsageHistory, KeepsOnlyTheLastTwoMinutes) {
  UsageHistory h;
  for (int i = 0; i <= 180; ++i) h.record("a", true, double(i), 1.0, t0 + seconds(i));
  const auto now = t0 + seconds(180);
  auto s = h.samples("a", now);
  ASSERT_EQ(s.size(), 121u);  // a sample exactly 120 s old stays
  EXPECT_EQ(s.front().time, t0 + seconds(60));
  EXPECT_EQ(s.back().cpu, 180.0);
  // Reading later drops what has aged out since, without recording anything.
  EXPECT_EQ(h.samples("a", now + seconds(10)).size(), 111u);
}

TEST(UsageHistory, SteadyReadingsFillTheWindow) {
  // Readings exactly 0.8 s apart are all kept until the 120 s window bites.
  UsageHistory h;
  for (int i = 0; i < 300; ++i) h.record("b", true, double(i), std::nullopt, t0 + milliseconds(i * 800));
  auto s = h.samples("b", t0 + milliseconds(299 * 800));
  ASSERT_EQ(s.size(), 151u);
  EXPECT_EQ(s.front().cpu, 149.0);
  EXPECT_EQ(s.back().cpu, 299.0);
}

TEST(UsageHistory, StoppedOrForgottenMachinesLoseTheirHistory) {
  UsageHistory h;
  h.record("a", true, 5.0, 1.0, t0);
  h.record("a", true, 6.0, 1.0, t0 + seconds(1));
  h.record("b", true, 7.0, 1.0, t0);
  EXPECT_NE(h.revision("a"), 0u);
  h.record("a", false, std::nullopt, std::nullopt, t0 + seconds(2));
  EXPECT_TRUE(h.samples("a", t0 + seconds(2)).empty());
  EXPECT_EQ(h.revision("a"), 0u);
  h.record("a", true, 1.0, 1.0, t0 + seconds(3));  // restarted: begins again from one sample
  EXPECT_EQ(h.samples("a", t0 + seconds(3)).size(), 1u);
  h.forget("b");
  h.forget("never");
  EXPECT_TRUE(h.samples("b", t0).empty());
  EXPECT_TRUE(h.samples("never", t0).empty());
}

TEST(UsageHistory, RevisionMovesOnEveryRecordingOnly) {
  UsageHistory h;
  h.record("a", true, 1.0, 1.0, t0);
  h.record("b", true, 1.0, 1.0, t0);
  const auto ra = h.revision("a");
  h.record("b", true, 2.0, 1.0, t0 + seconds(1));
  EXPECT_EQ(h.revision("a"), ra);  // another machine's reading leaves a's alone
  h.record("a", true, 2.0, 1.0, t0 + milliseconds(100));  // a replacement is new data too
  EXPECT_NE(h.revision("a"), ra);
}

TEST(CpuSharePercent, DividesByVcpusAndCaps) {
  EXPECT_DOUBLE_EQ(cpu_share_percent(350, 2), 100.0);
  EXPECT_DOUBLE_EQ(cpu_share_percent(350, 4), 87.5);
  EXPECT_DOUBLE_EQ(cpu_share_percent(50, 0), 50.0);
  EXPECT_DOUBLE_EQ(cpu_share_percent(150, -3), 100.0);
}

TEST(RecordHistorySample, ReadsTheSummary) {
  VmSummary vm;
  vm.id = "rec-test";
  vm.name = "R";
  vm.state = cv::MachineState::from_wire("running");
  vm.vcpus = 2;
  vm.cpu_percent = 350;
  vm.rss_mib = 300;
  record_history_sample(vm);
  auto s = history_samples("rec-test");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cpu, 100.0);
  EXPECT_EQ(s[0].rss, 300.0);

  vm.cpu_percent.reset();  // no CPU reading: a sample without a CPU value
  record_history_sample(vm);
  s = history_samples("rec-test");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cpu, std::nullopt);

  vm.state = cv::MachineState::from_wire("crashed");
  record_history_sample(vm);
  EXPECT_TRUE(history_samples("rec-test").empty());
  vm.state = cv::MachineState::from_wire("paused");
  record_history_sample(vm);
  forget_history("rec-test");
  EXPECT_TRUE(history_samples("rec-test").empty());
}

}  // namespace
}  // namespace cv
