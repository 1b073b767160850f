/*
 * Checks the readers of a process's CPU time, memory and command line, first on fixed text with
 * known answers and then on the live test process.
 */
#include "vm/proc_usage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace cvd {
namespace {

TEST(ProcUsage, StatFieldsAfterANameWithSpacesAndParentheses) {
  std::string stat =
      "4242 (qemu (x) sys) S 1 4242 4242 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 3 0 98765 1000 200 "
      "18446744073709551615";
  // The name itself holds spaces and parentheses, so fields can only be counted from the last
  // closing one.
  auto t = parse_proc_stat(stat);
  ASSERT_TRUE(t.has_value());
  // User plus system ticks: 150 + 50.
  EXPECT_EQ(t->cpu_ticks, 200u);
  EXPECT_EQ(t->start_ticks, 98765u);
  EXPECT_FALSE(parse_proc_stat("4242 (cut").has_value());
  EXPECT_FALSE(parse_proc_stat("1 (a) S 1 2").has_value());
}

TEST(ProcUsage, RssFromStatus) {
  EXPECT_EQ(parse_vm_rss_kib("Name:\tqemu\nVmPeak:\t 9 kB\nVmRSS:\t  204800 kB\n"), 204800);
  EXPECT_FALSE(parse_vm_rss_kib("Name:\tkthread\n").has_value());
}

TEST(ProcUsage, PercentOverOneSecond) {
  long tck = sysconf(_SC_CLK_TCK);
  // Two vCPUs busy for a whole second: 200 %.
  EXPECT_DOUBLE_EQ(cpu_percent(0, 2 * tck, std::chrono::seconds(1)), 200.0);
  EXPECT_DOUBLE_EQ(cpu_percent(10, 10, std::chrono::seconds(1)), 0.0);
  // A counter that went backwards gives 0, not a negative load.
  EXPECT_DOUBLE_EQ(cpu_percent(20, 10, std::chrono::seconds(1)), 0.0);
}

TEST(ProcUsage, OwnProcessReads) {
  EXPECT_TRUE(read_proc_times(getpid()).has_value());
  // A failed read becomes -1 and fails here, while 0 MiB would pass.
  EXPECT_GT(read_rss_mib(getpid()).value_or(-1), -1);
  EXPECT_NE(read_cmdline(getpid()).value_or("").find("test_daemon_vm"), std::string::npos);
}

}  // namespace
}  // namespace cvd
