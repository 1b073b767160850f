// The Overview's facts, accelerator words, notes and chart figures, from
// summaries and configurations as the engine sends them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/records/vm_summary.hpp"
#include "pages/vm_tools/overview_facts.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kDash = "\u2014";

// Leaves the live readings unset; running() starts from this and fills them in, so both share the
// same id, 2 vCPUs and 2048 MiB.
cv::VmSummary stopped() {
  cv::VmSummary vm;
  vm.id = "box";
  vm.name = "Box";
  vm.state = cv::MachineState::from_wire("stopped");
  vm.vcpus = 2;
  vm.memory_mib = 2048;
  return vm;
}

cv::VmSummary running() {
  cv::VmSummary vm = stopped();
  vm.state = cv::MachineState::from_wire("running");
  vm.accel = "kvm";
  vm.pid = 4242;
  vm.uptime_s = 3725;
  vm.cpu_percent = 50;
  vm.rss_mib = 700;
  vm.disk_bytes = 1536;
  return vm;
}

// Lets a test pick a fact by label instead of position. Looking up a label that is absent creates
// a default fact, so the comparison of its value fails rather than the lookup.
std::map<std::string, cv::OverviewFact> by_label(const std::vector<cv::OverviewFact>& facts) {
  std::map<std::string, cv::OverviewFact> out;
  for (const auto& f : facts) out[f.label] = f;
  return out;
}

TEST(OverviewFacts, NineFactsInOrderForARunningMachine) {
  const auto facts = cv::overview_facts(running(), json());
  std::vector<std::string> labels, values;
  for (const auto& f : facts) {
    labels.push_back(f.label);
    values.push_back(f.value);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"State", "Accelerator", "vCPUs", "Memory", "Uptime", "CPU",
                                              "Resident memory", "Disk on this computer", "PID"}));
  // The values derive from running(): 3725 s is 1 h 2 min 5 s, with the seconds dropped and the
  // minutes padded to two digits; 50 % over 2 vCPUs is 25 %; 1536 bytes are 1.5 KiB.
  EXPECT_EQ(values, (std::vector<std::string>{"running", "KVM", "2", "2 GiB", "1 h 02 min", "25 %", "700 MiB",
                                              "1.5 KiB", "4242"}));
  EXPECT_EQ(facts[0].widget, cv::FactWidget::StatePill);
  EXPECT_TRUE(facts[8].monospace);
}

TEST(OverviewFacts, AStoppedMachineShowsDashesAndItsDiskUse) {
  cv::VmSummary vm = running();
  vm.state = cv::MachineState::from_wire("stopped");  // stale live members must not show
  // A missing disk figure reads as "0 bytes", not as a dash, because disk use is still a fact
  // about a stopped machine.
  vm.disk_bytes.reset();
  auto f = by_label(cv::overview_facts(vm, json()));
  for (const char* label : {"Uptime", "CPU", "Resident memory", "PID"}) EXPECT_EQ(f[label].value, kDash) << label;
  EXPECT_FALSE(f["PID"].monospace);
  EXPECT_EQ(f["Disk on this computer"].value, "0 bytes");
  EXPECT_EQ(f["Accelerator"].value, kDash);  // no configuration loaded yet
  EXPECT_EQ(f["Accelerator"].widget, cv::FactWidget::Value);
}

TEST(OverviewFacts, AcceleratorChipOfALiveMachine) {
  struct Case {
    const char* name;
    std::string accel;
    // Only a reported true adds "(fell back)" to the chip; false and no report both leave the
    // plain name.
    std::optional<bool> fell_back;
    std::string chip;
    bool accent;
  };
  const Case cases[] = {
      {"kvm that fell back", "kvm", true, "KVM (fell back)", true},
      {"tcg is not accented", "tcg", false, "TCG", false},
      {"unknown", "unknown", std::nullopt, "Unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::VmSummary vm = running();
    vm.accel = c.accel;
    vm.accel_fell_back = c.fell_back;
    auto f = by_label(cv::overview_facts(vm, json()))["Accelerator"];
    EXPECT_EQ(f.widget, cv::FactWidget::Chip);
    EXPECT_EQ(f.value, c.chip);
    EXPECT_EQ(f.accent, c.accent);
  }
  // A live machine without a reported accelerator falls back to the configuration.
  cv::VmSummary vm = running();
  // An empty accelerator counts as not reported. The "kvm" set by running() has to be cleared, or
  // it would win over the configuration.
  vm.accel = "";
  EXPECT_EQ(by_label(cv::overview_facts(vm, json{{"accel", {{"mode", "auto"}}}}))["Accelerator"].value, "Auto");
}

TEST(OverviewFacts, AcceleratorFromTheConfiguration) {
  // The strings of an explicit list are upper-cased and joined with arrows. An accel entry that
  // yields no names reads "Auto", whatever its shape, while a configuration without that entry, or
  // one that is not an object, gives the dash.
  const std::pair<const char*, json> cases[] = {
      {"KVM \u2192 TCG", json{{"accel", {{"mode", "explicit"}, {"list", {"kvm", "tcg"}}}}}},
      {"TCG", json{{"accel", {{"mode", "explicit"}, {"list", {7, "tcg", nullptr}}}}}},  // non-strings skipped
      {"Auto", json{{"accel", {{"mode", "explicit"}, {"list", json::array()}}}}},
      {"Auto", json{{"accel", {{"mode", "explicit"}, {"list", 3}}}}},
      {"Auto", json{{"accel", {{"mode", "auto"}}}}},
      {"Auto", json{{"accel", "kvm"}}},  // not an object
      {"Auto", json{{"accel", {{"list", {"kvm"}}}}}},  // no mode
      {"\u2014", json{{"memory_mib", 1}}},
      {"\u2014", json()},
      {"\u2014", json::array()},
  };
  for (const auto& [want, config] : cases) {
    SCOPED_TRACE(config.dump());
    EXPECT_EQ(cv::configured_accel_text(config), want);
  }
}

TEST(OverviewFacts, ProcessorValuePerVcpuRoundedHalfAwayFromZero) {
  struct Case {
    double percent;
    // Zero is treated as one vCPU, so 37.4 stays 37 % instead of being divided by zero.
    std::int64_t vcpus;
    std::string text;
  };
  // 250 over 4 vCPUs is 62.5, which rounds to 63, and 0.5 rounds to 1; rounding halves to even
  // would give 62 and 0. 400 over 2 is 200, which is capped at 100.
  const Case cases[] = {{250, 4, "63 %"}, {400, 2, "100 %"}, {37.4, 0, "37 %"}, {0.5, 1, "1 %"}, {0, 8, "0 %"}};
  for (const Case& c : cases) {
    cv::VmSummary vm = running();
    vm.cpu_percent = c.percent;
    vm.vcpus = c.vcpus;
    EXPECT_EQ(by_label(cv::overview_facts(vm, json()))["CPU"].value, c.text) << c.percent << "/" << c.vcpus;
  }
  cv::VmSummary vm = running();
  // A NaN reading still yields a value, since the optional is dereferenced below, and it reads as
  // 0 %.
  vm.cpu_percent = std::nan("");
  EXPECT_EQ(cv::percent_text(*cv::overview_cpu_value(vm)), "0 %");
}

TEST(OverviewFacts, NotesAreAStringShownOnlyWithContent) {
  EXPECT_EQ(cv::config_notes(json{{"notes", "Web server\nport 8080"}}), "Web server\nport 8080");
  EXPECT_EQ(cv::config_notes(json{{"notes", 12}}), "");
  EXPECT_EQ(cv::config_notes(json()), "");
  // The no-break space counts as blank too, so a test for ASCII whitespace alone would not be
  // enough here.
  EXPECT_FALSE(cv::notes_worth_showing("  \n\t\u00a0 "));
  EXPECT_TRUE(cv::notes_worth_showing(" x "));
}

TEST(UsageChartFigures, PointsFromTheHistoryAndScalesFromTheSummary) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<cv::HistorySample> samples = {
      {10.0, 300.0, now - 90s},
      {std::nullopt, 310.0, now - 30s},  // no processor reading: memory only
      {20.0, std::nullopt, now - 500ms},
      {30.0, 320.0, now + 1s},  // stamped after now: age 0
  };
  cv::VmSummary vm = running();
  vm.memory_mib = 4096;
  vm.cpu_percent.reset();
  const cv::UsageChartFigures f = cv::usage_chart_figures(vm, samples, now);
  // Each series skips the samples that lack its own reading, so three of the four remain in both,
  // but not the same three. The assertion stops the test before the points are indexed.
  ASSERT_EQ(f.cpu.points.size(), 3u);
  // A point's first number is the sample's age in seconds, its second the reading. Fractions are
  // kept: 500 ms gives 0.5.
  EXPECT_DOUBLE_EQ(f.cpu.points[0].first, 90);
  EXPECT_DOUBLE_EQ(f.cpu.points[1].first, 0.5);
  EXPECT_EQ(f.cpu.points[2], (std::pair<double, double>{0, 30}));
  ASSERT_EQ(f.memory.points.size(), 3u);
  EXPECT_EQ(f.memory.points[1], (std::pair<double, double>{30, 310}));
  EXPECT_EQ(f.cpu.value_text, kDash);  // the summary has no reading, the history still draws
  EXPECT_EQ((std::vector<std::string>{f.cpu.top, f.cpu.middle, f.cpu.bottom}),
            (std::vector<std::string>{"100 %", "50 %", "0 %"}));
  EXPECT_EQ(f.cpu.max, 100);
  // The text comes from the summary's 700 MiB, not from the newest sample's 320.
  EXPECT_EQ(f.memory.value_text, "700 MiB");
}

// The scale covers the machine's memory and every reading shown: QEMU's
// resident memory may pass what the guest was given.
TEST(UsageChartFigures, MemoryScaleCoversTheMachinesMemoryAndEveryReading) {
  struct Case {
    const char* name;
    std::int64_t mib;
    std::optional<std::int64_t> rss;      // the summary's reading
    std::optional<double> sampled;        // the highest reading of the history
    std::string top, middle;
    double max;
  };
  // The scale is the largest of the machine's memory, the summary's reading and the history's,
  // rounded up to a whole MiB: 2355.4 gives 2356, so the highest point still fits. The middle
  // label is half of that, 1178 MiB or 1.2 GiB; half of 3 MiB shows as 1 MiB. With nothing to
  // measure the scale is 1, which keeps its range above zero, though the label still says 0 MiB.
  const Case cases[] = {
      {"readings below the memory", 4096, 700, 800.0, "4 GiB", "2 GiB", 4096},
      {"no readings", 3, std::nullopt, std::nullopt, "3 MiB", "1 MiB", 3},
      {"no memory", 0, std::nullopt, std::nullopt, "0 MiB", "0 MiB", 1},
      {"history above the memory", 2048, 2100, 2355.4, "2.3 GiB", "1.2 GiB", 2356},
      {"summary above the memory", 2048, 2560, 2100.0, "2.5 GiB", "1.2 GiB", 2560},
  };
  const auto now = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    cv::VmSummary vm = running();
    vm.memory_mib = c.mib;
    vm.rss_mib = c.rss;
    std::vector<cv::HistorySample> samples;
    // The peak sits between two lower readings, so a scale taken from only the oldest or the
    // newest sample would fail.
    if (c.sampled) samples = {{5.0, 100.0, now - 60s}, {5.0, *c.sampled, now - 20s}, {5.0, 120.0, now - 1s}};
    const auto f = cv::usage_chart_figures(vm, samples, now).memory;
    EXPECT_EQ(f.top, c.top) << c.name;
    EXPECT_EQ(f.middle, c.middle) << c.name;
    EXPECT_EQ(f.bottom, "0 MiB");
    EXPECT_EQ(f.max, c.max) << c.name;
    for (const auto& point : f.points) EXPECT_LE(point.second, f.max) << c.name;
  }
}

}  // namespace
