/*
 * Checks and builds network labels; host_label_from() shapes its result so that is_host_label()
 * accepts it.
 */
#include "core/host_label.hpp"

namespace cvd {

namespace {
constexpr std::size_t kMaxLabel = 63;

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

void trim_hyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
  std::size_t lead = 0;
  while (lead < s.size() && s[lead] == '-') ++lead;
  s.erase(0, lead);
}
}  // namespace

bool is_host_label(std::string_view s) {
  if (s.empty() || s.size() > kMaxLabel || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!label_char(c)) return false;
  }
  return true;
}

// "My_PC!!.lan" is cut to "My_PC!!", becomes "my-pc-" and is trimmed to "my-pc". Each byte outside
// ASCII counts as another character, so "Büro" gives "b-ro".
std::string host_label_from(std::string_view host_name) {
  const std::string_view first = host_name.substr(0, host_name.find('.'));
  std::string label;
  for (char c : first) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char out = label_char(lower) ? lower : '-';
    if (out == '-' && !label.empty() && label.back() == '-') continue;  // one hyphen per run
    label.push_back(out);
  }
  trim_hyphens(label);
  if (label.size() > kMaxLabel) {
    label.resize(kMaxLabel);
    // The cut can leave a hyphen as the 63rd character, so the ends are trimmed again.
    trim_hyphens(label);
  }
  return label.empty() ? "corrivan" : label;
}

}  // namespace cvd
