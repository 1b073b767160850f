#include "format/command_line.hpp"

#include <algorithm>

namespace cv {
namespace {

// Characters no POSIX shell gives a meaning to, in any position of a word.
bool is_shell_plain(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quote_arg(std::string_view arg) {
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), is_shell_plain)) return std::string(arg);
  // Inside single quotes nothing is special except the closing quote itself, so
  // a quote is written as: close, escaped quote, reopen.
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string join_args(std::string_view program, const std::vector<std::string>& args) {
  std::string out = quote_arg(program);
  for (const std::string& arg : args) {
    out += ' ';
    out += quote_arg(arg);
  }
  return out;
}

}  // namespace cv
