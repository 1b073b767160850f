#include "create/shell_words.hpp"

#include <algorithm>
#include <cctype>

namespace cvd {

namespace {

bool blank_char(char c) { return c == ' ' || c == '\t'; }

// After a continuation character: spaces or tabs, then a line break.
bool continues_line(const std::string& s, std::size_t after, std::size_t* resume) {
  std::size_t i = after;
  while (i < s.size() && blank_char(s[i])) ++i;
  if (i < s.size() && s[i] == '\r') ++i;
  if (i < s.size() && s[i] == '\n') {
    *resume = i + 1;
    return true;
  }
  return false;
}

// Windows command lines: cmd continues a line with ^, PowerShell with a
// backtick. Their backslashes are path separators, and that character is the
// escape instead. Only a continuation outside quotes counts: a quoted line
// break is part of a word (as in a command line re-quoted from a script).
char windows_escape(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const std::size_t close = text.find(c, i + 1);
      if (close == std::string::npos) return 0;
      i = close;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    std::size_t resume = 0;
    if ((c == '^' || c == '`') && continues_line(text, i + 1, &resume)) return c;
  }
  return 0;
}

}  // namespace

// A program word's file name, after a / or \ and without Windows' ".exe".
std::string program_base(const std::string& word) {
  const auto slash = word.find_last_of("/\\");
  std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
  if (base.size() > 4) {
    std::string tail = base.substr(base.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (tail == ".exe") base.resize(base.size() - 4);
  }
  return base;
}

ShellSplit split_shell_commands(const std::string& text) {
  ShellSplit out;
  const char escape = windows_escape(text);
  out.windows = escape != 0;
  const bool cmd_exe = escape == '^';
  ShellCommand cmd;
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) cmd.words.push_back(word);
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    if (!cmd.words.empty()) out.commands.push_back(std::move(cmd));
    cmd = ShellCommand{};
  };
  // What ends the command early also drops the rest of its line.
  // A word cut by a substitution is incomplete, so it goes too.
  auto stop_here = [&](std::size_t& i, const std::string& token) {
    if (token == "$(" || token == "`") {
      word.clear();
      in_word = false;
    }
    end_word();
    if (!cmd.words.empty()) cmd.stopped_at = token;
    while (i < text.size() && text[i] != '\n') ++i;
    end_command();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    std::size_t resume = 0;
    if ((c == '\\' && !out.windows) || c == '^' || c == '`') {
      if (continues_line(text, i + 1, &resume)) {
        i = resume;
        continue;
      }
    }
    if (escape != 0 && c == escape) {
      // ^& is a plain &, `" a plain quote.
      if (i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r') word += text[i + 1];
      in_word = true;
      i += 2;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (blank_char(c)) {
      end_word();
      ++i;
      continue;
    }
    if (c == '\n') {
      end_command();
      ++i;
      continue;
    }
    if (c == '#' && !in_word) {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\'' && !cmd_exe) {
      std::size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) {
        out.unclosed_quote = true;
        return out;
      }
      word += text.substr(i + 1, close - i - 1);
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      in_word = true;
      std::size_t j = i + 1;
      bool closed = false;
      bool substituted = false;
      while (j < text.size()) {
        char d = text[j];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == escape && escape == '`' && j + 1 < text.size()) {
          word += text[j + 1];
          j += 2;
          continue;
        }
        if (d == '\\' && !out.windows && j + 1 < text.size()) {
          char e = text[j + 1];
          if (continues_line(text, j + 1, &resume)) {
            j = resume;
            continue;
          }
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            j += 2;
            continue;
          }
        }
        if ((d == '$' && j + 1 < text.size() && text[j + 1] == '(') || (d == '`' && !out.windows)) {
          substituted = true;
          break;
        }
        if (d == '$' || (cmd_exe && d == '%')) cmd.had_variable = true;
        word += d;
        ++j;
      }
      if (substituted) {
        std::string token = text[j] == '`' ? "`" : "$(";
        i = j;
        stop_here(i, token);
        continue;
      }
      if (!closed) {
        out.unclosed_quote = true;
        return out;
      }
      i = j + 1;
      continue;
    }
    if (c == '\\' && !out.windows) {
      if (i + 1 < text.size() && text[i + 1] != '\n') word += text[i + 1];
      in_word = true;
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      stop_here(i, "$(");
      continue;
    }
    if (c == '`' && !out.windows) {
      stop_here(i, "`");
      continue;
    }
    if (c == ';' || c == '|' || c == '&') {
      std::string token(1, c);
      if (i + 1 < text.size() && text[i + 1] == c) token += c;
      // A list or a pipe: the next command begins after it.
      end_word();
      if (!cmd.words.empty()) cmd.stopped_at = token;
      end_command();
      i += token.size();
      continue;
    }
    if (c == '<' || c == '>') {
      // "2>" redirects descriptor 2: the digits belong to the redirection.
      if (in_word && std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        word.clear();
        in_word = false;
      }
      stop_here(i, std::string(1, c));
      continue;
    }
    if (c == '$' || (cmd_exe && c == '%')) cmd.had_variable = true;
    word += c;
    in_word = true;
    ++i;
  }
  end_command();
  return out;
}

}  // namespace cvd
