#include "format/machine_state.hpp"

#include <array>

namespace cv {
namespace {

struct StateRow {
  std::string_view state;
  std::string_view label;
  bool live;
  std::uint8_t order;
};

constexpr std::array<StateRow, 7> kStates = {{
    {"stuck", "Stuck", true, 0},
    {"crashed", "Crashed", false, 1},
    {"running", "Running", true, 2},
    {"paused", "Paused", true, 2},
    {"starting", "Starting", true, 2},
    {"shutting-down", "Shutting down", true, 2},
    {"stopped", "Stopped", false, 3},
}};

const StateRow* find_state(std::string_view state) {
  for (const StateRow& row : kStates) {
    if (row.state == state) return &row;
  }
  return nullptr;
}

}  // namespace

std::string state_label(std::string_view state) {
  const StateRow* row = find_state(state);
  return std::string(row ? row->label : state);
}

bool state_is_live(std::string_view state) {
  const StateRow* row = find_state(state);
  return row && row->live;
}

std::uint8_t state_class(std::string_view state) {
  const StateRow* row = find_state(state);
  return row ? row->order : 9;
}

}  // namespace cv
