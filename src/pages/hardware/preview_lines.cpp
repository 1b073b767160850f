/*
 * Walks the arguments once and pairs an option with the argument after it by leading dashes alone,
 * without knowing any option by name.
 */
#include "pages/hardware/preview_lines.hpp"

#include "format/command_line.hpp"

namespace cv {

std::string preview_lines(const std::string& program, const std::vector<std::string>& args) {
  std::string out = quote_arg(program);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    out += "\n  " + quote_arg(arg);
    const bool option = !arg.empty() && arg.front() == '-';
    if (option && i + 1 < args.size()) {
      const std::string& next = args[i + 1];
      // An empty argument counts as a value, so "-a" followed by "" shares a line; "-a" followed
      // by "-1" takes two, because "-1" starts with a dash.
      if (next.empty() || next.front() != '-') {
        out += ' ' + quote_arg(next);
        ++i;
      }
    }
  }
  return out;
}

}  // namespace cv
