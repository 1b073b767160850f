#pragma once
// Words and predicates for the machine states of VmSummary.state ("stopped",
// "starting", "running", "paused", "shutting-down", "stuck", "crashed"); any
// other text is handled too.

#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// "Running", "Shutting down", ...; an unknown state is returned unchanged.
std::string state_label(std::string_view state);

// True for "stuck", "running", "paused", "starting" and "shutting-down".
bool state_is_live(std::string_view state);

// First sort key of machine lists: stuck 0, crashed 1, live 2, stopped 3, other 9.
std::uint8_t state_class(std::string_view state);

}  // namespace cv
