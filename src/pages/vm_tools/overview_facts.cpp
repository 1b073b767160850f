/*
 * Turns a machine's summary and configuration into plain values ready to draw, keeping nothing
 * between calls. In the facts, uptime, CPU, resident memory and PID read as missing unless the
 * machine is live and has the reading. The configuration supplies the notes, and the accelerator
 * choice when no live one is known. The charts also take past samples, turn their times into ages
 * and get a scale that holds the memory readings.
 */
#include "pages/vm_tools/overview_facts.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"
#include "engine/records/vm_summary.hpp"
#include "format/labels.hpp"
#include "format/machine_state.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"

namespace cv {

namespace {

std::string missing() { return std::string(kMissingValue); }

}  // namespace

std::optional<double> overview_cpu_value(const VmSummary& vm) {
  if (!vm.state.is_live() || !vm.cpu_percent) return std::nullopt;
  return cpu_share_percent(*vm.cpu_percent, vm.vcpus);
}

std::string percent_text(double value) {
  // Not a number is caught first because std::lround has no defined result for it. 12.5 gives "13
  // %".
  const long rounded = std::isnan(value) ? 0 : std::lround(value);
  return std::to_string(rounded) + " %";
}

std::string accel_word(std::string_view accel) {
  std::string word = or_unknown(accel);
  // The placeholder words leave here, before the loop, so they keep their own casing.
  if (accel.empty() || accel == "unknown") return word;
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

std::string configured_accel_text(const nlohmann::json& config) {
  const nlohmann::json* accel = json_member(config, "accel");
  if (!accel) return missing();
  if (json_text(*accel, "mode") != "explicit") return "Auto";
  std::string text;
  // Items keep the configuration's order, which gives "KVM → TCG" for kvm then tcg. An explicit
  // list with no text items ends up as "Auto" below.
  for (const std::string& item : json_text_items(*accel, "list")) {
    if (!text.empty()) text += " \u2192 ";
    text += accel_word(item);
  }
  return text.empty() ? "Auto" : text;
}

std::string config_notes(const nlohmann::json& config) {
  return json_text_or_empty(config, "notes");
}

bool notes_worth_showing(std::string_view notes) {
  return !trim_white_space(notes).empty();
}

std::vector<OverviewFact> overview_facts(const VmSummary& vm, const nlohmann::json& config) {
  const bool live = vm.state.is_live();
  std::vector<OverviewFact> facts;
  facts.push_back({"State", std::string(vm.state.wire()), FactWidget::StatePill});

  // The accelerator in use wins over the configured one, but only while the machine is live and
  // reports it. The chip is accented for everything except "tcg".
  if (live && vm.accel && !vm.accel->empty()) {
    std::string chip = accel_word(*vm.accel);
    if (vm.accel_fell_back.value_or(false)) chip += " (fell back)";
    facts.push_back({"Accelerator", chip, FactWidget::Chip, false, *vm.accel != "tcg"});
  } else {
    facts.push_back({"Accelerator", configured_accel_text(config)});
  }

  facts.push_back({"vCPUs", std::to_string(vm.vcpus)});
  facts.push_back({"Memory", format_mib(vm.memory_mib)});
  facts.push_back({"Uptime", live && vm.uptime_s ? format_duration(*vm.uptime_s) : missing(), FactWidget::Figure});
  const std::optional<double> cpu = overview_cpu_value(vm);
  facts.push_back({"CPU", cpu ? percent_text(*cpu) : missing(), FactWidget::Figure});
  facts.push_back({"Resident memory", live && vm.rss_mib ? format_mib(*vm.rss_mib) : missing(), FactWidget::Figure});
  facts.push_back({"Disk on this computer", format_bytes(vm.disk_bytes.value_or(0))});
  if (live && vm.pid) {
    facts.push_back({"PID", std::to_string(*vm.pid), FactWidget::Value, true});
  } else {
    facts.push_back({"PID", missing()});
  }
  return facts;
}

UsageChartFigures usage_chart_figures(const VmSummary& vm, const std::vector<HistorySample>& samples,
                                      std::chrono::steady_clock::time_point now) {
  UsageChartFigures f;
  for (const HistorySample& s : samples) {
    // A sample stamped later than `now` counts as age 0, so no point gets a negative age.
    const double age =
        s.time > now ? 0.0 : std::chrono::duration<double>(now - s.time).count();
    // The two readings are optional on their own, so a sample may add a point to one series and
    // not the other, and the series can differ in length.
    if (s.cpu) f.cpu.points.emplace_back(age, *s.cpu);
    if (s.rss) f.memory.points.emplace_back(age, *s.rss);
  }
  // The value beside the title is the summary's own, whatever the history holds.
  f.cpu.value_text = vm.cpu_percent ? percent_text(cpu_share_percent(*vm.cpu_percent, vm.vcpus)) : missing();
  f.cpu.top = "100 %";
  f.cpu.middle = "50 %";
  f.cpu.bottom = "0 %";
  f.cpu.max = 100;
  f.memory.value_text = vm.rss_mib ? format_mib(*vm.rss_mib) : missing();
  // QEMU's resident memory can pass the guest's (its own code, buffers, video
  // memory): the scale reaches the highest reading shown, not just the guest's size.
  std::int64_t scale = vm.memory_mib;
  // With 2048 MiB of guest memory, a current reading of 2100 and a sample of 2300.4, the scale
  // goes 2048, 2100, then 2301. Rounding up keeps the highest point within the chart.
  if (vm.rss_mib) scale = std::max(scale, *vm.rss_mib);
  for (const auto& point : f.memory.points)
    scale = std::max(scale, static_cast<std::int64_t>(std::ceil(point.second)));
  f.memory.top = format_mib(scale);
  f.memory.middle = format_mib(scale / 2);
  f.memory.bottom = "0 MiB";
  // At least 1, so the chart's range isn't empty when the memory size and the readings are all
  // zero.
  f.memory.max = static_cast<double>(std::max<std::int64_t>(scale, 1));
  return f;
}

}  // namespace cv
