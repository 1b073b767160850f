#pragma once
// QEMU's options, as a command line gives them, translated into a machine
// configuration: what Corrivan sets itself is left out with a note, what it has no
// setting for is kept for QEMU as written and listed as unrecognised. Pure.

#include "create/command_import.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cvd {

// `program` is the qemu-system-<arch> word, `args` the words after it; `windows`: the
// line came from cmd or PowerShell, whose paths use backslashes and drive letters.
CommandImport translate_qemu_options(const CommandImportInput& input, std::string program,
                                     std::vector<std::string> args, bool windows);

}  // namespace cvd
