/*
 * Derives a machine's runtime folder from a hash of its id, and clears, creates and reads it. A
 * start is expected to find an empty folder, so preparing one removes the old one first. Log
 * rotation works on the machine's own folder instead.
 */
#include "vm/runtime_dir.hpp"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace cvd {

std::string runtime_hash(const std::string& vm_id) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(vm_id.data()), vm_id.size(), d);
  // Six bytes make 12 digits, plus the NUL that each snprintf writes: byte 0x0a becomes "0a".
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 12);
}

RuntimePaths runtime_paths(const EnginePaths& paths, const std::string& vm_id) {
  return {(paths.runtime_root() / runtime_hash(vm_id)).string()};
}

bool socket_paths_fit(const RuntimePaths& p) {
  // Checks the longest of the three socket names. The strict comparison leaves room for the NUL:
  // with Linux's 108 bytes, a path may have 107.
  return p.swtpm_sock().size() < sizeof(sockaddr_un::sun_path);
}

cv::Result<cv::Unit, std::string> prepare_runtime_dir(const RuntimePaths& p) {
  std::string parent = p.dir.substr(0, p.dir.rfind('/'));
  // Makes one level only; the folder above must exist.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return cv::make_error("can't make " + parent + ": " + std::strerror(errno));
  remove_runtime_dir(p);
  // EEXIST is an error here, unlike above: it means the old folder couldn't be removed.
  if (::mkdir(p.dir.c_str(), 0700) != 0)
    return cv::make_error("can't make " + p.dir + ": " + std::strerror(errno));
  return cv::Unit{};
}

void remove_runtime_dir(const RuntimePaths& p) {
  if (DIR* d = ::opendir(p.dir.c_str())) {
    int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
  }
  ::rmdir(p.dir.c_str());
}

std::optional<int> read_pid_file(const RuntimePaths& p) {
  std::FILE* f = std::fopen(p.pid_file().c_str(), "re");
  if (!f) return std::nullopt;
  int pid = 0;
  int n = std::fscanf(f, "%d", &pid);
  std::fclose(f);
  // To kill(), 0 and negative numbers mean process groups, and 1 is init.
  if (n != 1 || pid <= 1) return std::nullopt;
  return pid;
}

void rotate_machine_logs(const std::string& machine_dir) {
  std::string logs = machine_dir + "/logs";
  ::mkdir(logs.c_str(), 0700);
  // One older log is kept, as rename replaces an existing ".1".
  for (const char* name : {"qemu.log", "serial.log"}) {
    std::string path = logs + "/" + name;
    ::rename(path.c_str(), (path + ".1").c_str());
  }
}

}  // namespace cvd
