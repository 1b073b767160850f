/*
 * Looks for a machine's QEMU by walking /proc and testing each numeric entry's command line, then
 * its state. The command-line test is a pure function of its arguments, so it needs no running
 * process; the walk feeds it what read_cmdline returns and stops at the first match.
 */
#include "vm/machine_process.hpp"

#include "vm/proc_usage.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cvd {

namespace {

// Alive and not a zombie: its stat's state letter, after the command in parentheses.
bool alive(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[512];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

}  // namespace

bool cmdline_is_machines(std::string_view cmdline, const std::string& runtime_dir, const std::string& uuid) {
  // The trailing slash stops a folder from matching a longer sibling: "/r/ab/" isn't found in
  // "/r/abc/qmp.sock".
  const std::string folder = runtime_dir + "/";
  // An empty uuid counts as already seen, leaving the folder as the only test.
  bool in_folder = false, uuid_seen = uuid.empty();
  std::string_view previous;
  std::size_t pos = 0;
  while (pos < cmdline.size()) {
    std::size_t end = cmdline.find('\0', pos);
    if (end == std::string_view::npos) end = cmdline.size();
    const std::string_view arg = cmdline.substr(pos, end - pos);
    if (arg.find(folder) != std::string_view::npos) in_folder = true;
    if (!uuid.empty() && previous == "-uuid" && arg == uuid) uuid_seen = true;
    // Kept so that the uuid counts only directly after "-uuid", not wherever it appears.
    previous = arg;
    pos = end + 1;
  }
  return in_folder && uuid_seen;
}

std::optional<int> find_machine_qemu(const std::string& runtime_dir, const std::string& uuid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> found;
  const int self = static_cast<int>(::getpid());
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Entries such as "12x" leave `end` before the NUL and are skipped.
    if (*end != '\0' || pid == self) continue;
    auto cmdline = read_cmdline(static_cast<int>(pid));
    if (cmdline && cmdline_is_machines(*cmdline, runtime_dir, uuid) && alive(static_cast<int>(pid))) {
      found = static_cast<int>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace cvd
