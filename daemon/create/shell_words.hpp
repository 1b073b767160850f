#pragma once
// A command line split into words as a POSIX shell splits it, without any expansion:
// quotes, backslashes and line continuations are taken as a shell takes them, and
// command substitutions, pipes, lists and redirections end a command. Lines pasted
// from Windows (continued with ^ or a backtick) are split by their own rules.

#include <string>
#include <vector>

namespace cvd {

struct ShellCommand {
  std::vector<std::string> words;
  std::string stopped_at;  // what ended it early ("$(", ";", "|", ">", …), "" at a line end
  bool had_variable = false;
};

struct ShellSplit {
  std::vector<ShellCommand> commands;  // non-empty ones only
  bool unclosed_quote = false;
  bool windows = false;  // continued with ^ or a backtick
};

ShellSplit split_shell_commands(const std::string& text);

// A program word's file name, after a / or \ and without Windows' ".exe".
std::string program_base(const std::string& word);

}  // namespace cvd
