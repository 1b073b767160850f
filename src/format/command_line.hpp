#pragma once
// Command lines shown to the user, written so that a copy pasted into a POSIX
// shell runs exactly the argument vector shown.

#include <string>
#include <string_view>
#include <vector>

namespace cv {

// An argument made only of [A-Za-z0-9_@%+=:,./-] is written as it is; any other,
// the empty one included, in single quotes with each ' written as '\''.
std::string quote_arg(std::string_view arg);

// The program and each argument quoted by quote_arg, joined with single spaces.
std::string join_args(std::string_view program, const std::vector<std::string>& args);

}  // namespace cv
