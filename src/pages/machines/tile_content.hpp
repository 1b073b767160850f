#pragma once
// What a library tile shows for a summary: its facts, chips and footer buttons,
// and the signatures that decide whether those parts are rebuilt. No widgets here.

#include <optional>
#include <string>
#include <vector>

namespace cv {

struct Problem;
struct VmSummary;

struct TileFact {
  std::string label;
  std::string value;
  bool sparkline = false;  // the CPU fact of a running machine carries the sparkline
};

struct TileChip {
  std::string text;
  bool monospace = false;
  bool accent = false;
};

struct TileButton {
  std::string action;
  std::string icon;
  std::optional<std::string> label;  // none: an icon button ("Open console")
  bool suggested = false;
};

// "vCPUs", "Memory", then "CPU" and "Uptime" for a live machine, else "Disk".
std::vector<TileFact> tile_facts(const VmSummary& vm);
// "label=value" joined with ";" (a fact with the sparkline is marked too, so a
// machine that starts running with unchanged figures still gets its sparkline).
std::string facts_signature(const std::vector<TileFact>& facts);

// The uptime fact's value: "{} s" below a minute, "{} min" below an hour, else
// format_duration; negative counts as 0.
std::string tile_uptime_text(std::int64_t uptime_s);

std::vector<TileChip> tile_chips(const VmSummary& vm);
// At most two: the one power action that fits the state, then the console button.
std::vector<TileButton> tile_buttons(const VmSummary& vm);
std::string footer_signature(const std::vector<TileChip>& chips, const std::vector<TileButton>& buttons);

// The first problem whose severity is "error", or null.
const Problem* first_error_problem(const VmSummary& vm);
// Marked "cv-danger": an error problem, or the state "stuck" or "crashed".
bool tile_needs_attention(const VmSummary& vm);

}  // namespace cv
