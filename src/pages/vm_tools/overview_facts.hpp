#pragma once
// What the Overview tab shows for a summary and the machine's configuration:
// its facts, the accelerator's words, the notes and the two charts' series and
// scales. No widgets here.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "history/usage_history.hpp"

namespace cv {

struct VmSummary;

// How a fact's value is drawn. A Figure is a reading that changes every second
// (figure_label): it repaints only itself, where a label would lay the window out again.
enum class FactWidget { Value, Figure, StatePill, Chip };

struct OverviewFact {
  std::string label;
  std::string value;  // for StatePill: the state text
  FactWidget widget = FactWidget::Value;
  bool monospace = false;
  bool accent = false;  // a Chip with class "cv-chip-accent"
};

// The nine facts in their fixed order; `config` is the loaded configuration
// object (null until it has loaded).
std::vector<OverviewFact> overview_facts(const VmSummary& vm, const nlohmann::json& config);

// Processor use per virtual processor of a live machine with a reading, else none.
std::optional<double> overview_cpu_value(const VmSummary& vm);
// "{} %" rounded half away from zero (not a number reads 0).
std::string percent_text(double value);

// An accelerator word: "" -> "—", "unknown" -> "Unknown", else upper-cased.
std::string accel_word(std::string_view accel);
// The Accelerator fact from the configuration's "accel" member: "—" without
// one, the explicit list joined by " → ", else "Auto".
std::string configured_accel_text(const nlohmann::json& config);

// The configuration's "notes" when a string, else "".
std::string config_notes(const nlohmann::json& config);
// Whether notes are worth a card: something besides white space.
bool notes_worth_showing(std::string_view notes);

// One chart's contents.
struct ChartFigures {
  std::vector<std::pair<double, double>> points;  // (age s, value), oldest first
  std::string value_text;
  std::string top, middle, bottom;
  double max = 0;
};
struct UsageChartFigures {
  ChartFigures cpu;
  ChartFigures memory;
};
// Both charts for a live machine from its history at `now`.
UsageChartFigures usage_chart_figures(const VmSummary& vm, const std::vector<HistorySample>& samples,
                                      std::chrono::steady_clock::time_point now);

}  // namespace cv
