#pragma once
// A QEMU command line read into a machine configuration. Pure: nothing runs,
// nothing is saved, no file is looked at. The line is split as a POSIX shell
// splits it (create/shell_words.hpp), without any expansion: command substitutions,
// pipes, lists and redirections end the command, each with a note; its options are
// then translated (create/option_translator.hpp).

#include "engine/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cvd {

struct CommandImportInput {
  std::string name;          // "" or "imported": -name guest= gives the name
  std::string command_line;  // as pasted: continuations (\, ^, `) and all
  std::optional<std::string> working_dir;  // absolute; resolves relative paths
  std::string home;          // expands a leading ~/
};

struct CommandImport {
  nlohmann::json config;  // a VmConfig (without ids and uuid, as the engine assigns them)
  std::string program;    // the qemu-system-<arch> word as written
  std::string guest_name; // -name guest=…, "" without one
  std::vector<std::string> notes;
  std::vector<std::string> unrecognised;  // also in config.extra_args
};

struct CommandImportError {
  std::string message;
  std::string field = "command_line";
};

cv::Result<CommandImport, CommandImportError> import_command_line(const CommandImportInput& input);

// A shell script's QEMU command: the text from the qemu-system word of its first
// command that runs one (after exec, sudo, env, nohup or VAR=value words) to the
// end of that command, re-quoted; nothing when it runs none.
std::optional<std::string> qemu_command_in_script(const std::string& script);

}  // namespace cvd
