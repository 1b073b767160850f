/*
 * Finds the QEMU command in pasted text or in a script, after split_shell_commands has cut it into
 * words. import_command_line takes the first command only, settles its program's path, leaves the
 * options to translate_qemu_options and puts its own notes ahead of the translator's.
 * qemu_command_in_script goes through the commands in order, steps over launching words and
 * returns the first QEMU command as text again.
 */
#include "create/command_import.hpp"

#include "core/text_tail.hpp"
#include "create/option_translator.hpp"
#include "create/shell_words.hpp"
#include "format/command_line.hpp"

#include <regex>

namespace cvd {

namespace {

bool is_qemu_program(const std::string& word) {
  static const std::regex re("^qemu-system-[A-Za-z0-9_.-]+$");
  return std::regex_match(program_base(word), re);
}

// Words that run the next word: exec, sudo, env, nohup, or VAR=value.
bool runs_next(const std::string& word) {
  static const std::regex assignment("^[A-Za-z_][A-Za-z0-9_]*=.*$");
  return word == "exec" || word == "sudo" || word == "env" || word == "nohup" || word == "command" ||
         std::regex_match(word, assignment);
}

}  // namespace

cv::Result<CommandImport, CommandImportError> import_command_line(const CommandImportInput& input) {
  if (input.command_line.find_first_not_of(" \t\r\n") == std::string::npos)
    return cv::make_error(CommandImportError{"Paste a QEMU command line first."});
  ShellSplit split = split_shell_commands(input.command_line);
  if (split.unclosed_quote) return cv::make_error(CommandImportError{"A quote in that command line isn't closed."});
  // Only the first word is tested: a command whose first word is sudo or an assignment is refused
  // here, though the script search steps over those.
  if (split.commands.empty() || !is_qemu_program(split.commands.front().words.front()))
    return cv::make_error(CommandImportError{"That doesn't start with a qemu-system program."});
  const ShellCommand& cmd = split.commands.front();
  std::string program = cmd.words.front();
  // With no slash in the word, npos + 1 wraps to 0 and the whole word is compared.
  if (program_base(program) != program.substr(program.find_last_of('/') + 1) || split.windows) {
    // A Windows program (C:\...\qemu-system-x86_64.exe) is this computer's program of that name.
    program = program_base(program);
  } else if (program.rfind("~/", 0) == 0 && !input.home.empty()) {
    // substr(1) keeps the slash: with home /home/user, ~/bin/qemu-system-x86_64 becomes
    // /home/user/bin/qemu-system-x86_64.
    program = input.home + program.substr(1);
  } else if (program.find('/') != std::string::npos && program.front() != '/' && input.working_dir) {
    // Only a relative path with a slash is joined; a bare name goes on as it is, as a shell
    // wouldn't look for it in the working folder.
    program = *input.working_dir + "/" + program;
  }
  CommandImport out = translate_qemu_options(input, program, std::vector<std::string>(cmd.words.begin() + 1, cmd.words.end()),
                                             split.windows);
  std::vector<std::string> front;
  if (!cmd.stopped_at.empty())
    front.push_back(sanitize_line("The command ends at \xE2\x80\x9C" + cmd.stopped_at +
                                  "\xE2\x80\x9D: Corrivan runs nothing but QEMU, so what follows was left out."));
  // When the command was cut short, the note above already says that the rest was left out.
  if (split.commands.size() > 1 && cmd.stopped_at.empty())
    front.push_back("Only the first command was read; the lines after it were left out.");
  if (cmd.had_variable)
    front.push_back("Shell variables were kept as written: Corrivan doesn't expand them.");
  out.notes.insert(out.notes.begin(), front.begin(), front.end());
  return out;
}

std::optional<std::string> qemu_command_in_script(const std::string& script) {
  ShellSplit split = split_shell_commands(script);
  // An unclosed quote makes the word boundaries unreliable, so the answer is the same as for a
  // script without QEMU.
  if (split.unclosed_quote) return std::nullopt;
  for (const auto& cmd : split.commands) {
    std::size_t k = 0;
    while (k < cmd.words.size() && runs_next(cmd.words[k]) && !is_qemu_program(cmd.words[k])) ++k;
    // For "exec env A=1 qemu-system-x86_64 -m 512" k stops at 3, and the words before it are
    // dropped. In "sudo -u name qemu-system-x86_64" it stops at "-u", so that command is passed
    // over.
    if (k >= cmd.words.size() || !is_qemu_program(cmd.words[k])) continue;
    return cv::join_args(cmd.words[k], std::vector<std::string>(cmd.words.begin() + static_cast<long>(k) + 1, cmd.words.end()));
  }
  return std::nullopt;
}

}  // namespace cvd
