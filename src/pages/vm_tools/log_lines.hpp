#pragma once
// The lines the Logs tab shows and how to move from the lines on screen to the
// next reply's with the least editing: a tail that moved on by a few lines
// drops those at the top and appends the new ones instead of being rebuilt.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {

// The string elements of the reply's "lines", in order, each made fit for GTK;
// anything else (no object, no array, other elements) gives none.
std::vector<std::string> reply_lines(const nlohmann::json& reply);

// The text of a log without lines: "log" or the serial console.
std::string log_placeholder(std::string_view kind);

// Applied in order: drop `drop_front` lines at the top, drop the last line when
// `drop_last` (a line the guest was still writing), append next[append_from..].
// Whatever remains of the shown lines equals next[0..append_from).
struct LinesEdit {
  bool replace_all = false;  // nothing worth keeping: show `next` afresh
  std::size_t drop_front = 0;
  bool drop_last = false;
  std::size_t append_from = 0;

  bool changes_nothing(std::size_t next_size) const {
    return !replace_all && drop_front == 0 && !drop_last && append_from == next_size;
  }
};
LinesEdit plan_lines_edit(const std::vector<std::string>& shown, const std::vector<std::string>& next);

}  // namespace cv
