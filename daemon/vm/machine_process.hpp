#pragma once
// Finding a machine's QEMU among the processes: its pid file can be missing (the engine
// died between spawning QEMU and QEMU writing it) or stale, yet the QEMU may live.

#include <optional>
#include <string>
#include <string_view>

namespace cvd {

// Whether a NUL-separated command line is this machine's QEMU: an argument names a file
// in its runtime folder (the QMP socket), and, when `uuid` is not empty, "-uuid <uuid>"
// is passed.
bool cmdline_is_machines(std::string_view cmdline, const std::string& runtime_dir, const std::string& uuid);

// A live process (not a zombie) whose command line is this machine's.
std::optional<int> find_machine_qemu(const std::string& runtime_dir, const std::string& uuid);

}  // namespace cvd
