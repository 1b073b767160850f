// Feeds pasted command lines and found start scripts to the command-line
// import: the splitting, the option translation, and the configuration it makes
// as the argv builder then reads it. The first byte picks the road (bit 0: a
// script, bit 1: with a working directory); the rest is the text.
// Beyond not crashing, it checks the import's promises:
//  - every unrecognised argument is also kept as an extra argument;
//  - the configuration is an object with the members the review reads;
//  - the command a script yields reads again as a QEMU command line;
//  - a "host" processor model never survives (TCG can't run it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "create/command_import.hpp"
#include "config/qemu_argv.hpp"

namespace {

using nlohmann::json;

void require(bool promise) {
  if (!promise) __builtin_trap();
}

void check(const cvd::CommandImport& r) {
  require(r.config.is_object());
  for (const char* key : {"cpu", "accel", "disks", "cdroms", "nics", "display", "extra_args", "extra_devices"})
    require(r.config.contains(key));
  const json& extra = r.config["extra_args"];
  for (const auto& u : r.unrecognised)
    require(std::find(extra.begin(), extra.end(), json(u)) != extra.end());
  require(r.config["cpu"].value("model", "") != "host");
  // What a save would check it with: nothing here may crash the builder.
  cvd::ArgvHost host;
  host.program = "/usr/bin/qemu-system-x86_64";
  host.accels = {"tcg"};
  cvd::build_argv(r.config, host, {"imported", "/data/vms/imported", "/run/vms/0123456789ab"},
                  [](const std::string&) { return true; });
  (void)r.config.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t road = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  cvd::CommandImportInput in;
  in.name = "imported";
  in.home = "/home/u";
  if (road & 2) in.working_dir = "/vms/a";
  if (road & 1) {
    auto command = cvd::qemu_command_in_script(text);
    if (!command) return 0;
    in.command_line = *command;
    auto again = cvd::import_command_line(in);
    require(again.ok());  // the script's command, re-quoted, is a QEMU command line
    check(again.value());
    return 0;
  }
  in.command_line = text;
  auto read = cvd::import_command_line(in);
  if (read.ok()) check(read.value());
  return 0;
}
