#pragma once
// The command-line preview as the Command line section shows it: the program on
// the first line, then each option on a line of its own with its value, every
// item quoted as a POSIX shell would need it (quote_arg).

#include <string>
#include <vector>

namespace cv {

std::string preview_lines(const std::string& program, const std::vector<std::string>& args);

}  // namespace cv
