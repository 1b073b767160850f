#include "pages/vm_tools/log_lines.hpp"

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"
#include "pages/vm_tools/display_text.hpp"

namespace cv {

namespace {

// The longest k such that the last k of shown[0..shown_size) equal next[0..k):
// Knuth-Morris-Pratt with `next` as the pattern, so the cost stays linear
// however repetitive the log is.
std::size_t overlap(const std::vector<std::string>& shown, std::size_t shown_size,
                    const std::vector<std::string>& next) {
  const std::size_t m = next.size();
  if (m == 0 || shown_size == 0) return 0;
  std::vector<std::size_t> fail(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && next[i] != next[k]) k = fail[k - 1];
    if (next[i] == next[k]) ++k;
    fail[i] = k;
  }
  std::size_t q = 0;
  for (std::size_t i = 0; i < shown_size; ++i) {
    while (q > 0 && (q == m || shown[i] != next[q])) q = fail[q - 1];
    if (q < m && shown[i] == next[q]) ++q;
  }
  return q;
}

}  // namespace

std::vector<std::string> reply_lines(const nlohmann::json& reply) {
  std::vector<std::string> lines;
  const nlohmann::json& items = json_array_member(reply, "lines");
  lines.reserve(items.size());
  for (const auto& line : items) {
    if (line.is_string()) lines.push_back(display_text(line.get_ref<const std::string&>()));
  }
  return lines;
}

std::string log_placeholder(std::string_view kind) {
  if (kind == "log") return "Nothing logged yet.";
  return "Nothing yet. The guest writes here when it uses its first serial port (for example console=ttyS0).";
}

LinesEdit plan_lines_edit(const std::vector<std::string>& shown, const std::vector<std::string>& next) {
  LinesEdit edit;
  if (shown == next) {
    edit.append_from = next.size();
    return edit;
  }
  const std::size_t n = shown.size();
  // Keeping every shown line, or all but a last line that has grown since.
  const std::size_t whole = overlap(shown, n, next);
  const std::size_t but_last = n > 0 ? overlap(shown, n - 1, next) : 0;
  const std::size_t work_whole = (n - whole) + (next.size() - whole);
  const std::size_t work_but_last = n > 0 ? (n - but_last) + (next.size() - but_last) : work_whole + 1;
  if (whole == 0 && but_last == 0) {
    edit.replace_all = true;
    return edit;
  }
  if (work_whole <= work_but_last) {
    edit.drop_front = n - whole;
    edit.append_from = whole;
  } else {
    edit.drop_front = n - 1 - but_last;
    edit.drop_last = true;
    edit.append_from = but_last;
  }
  return edit;
}

}  // namespace cv
