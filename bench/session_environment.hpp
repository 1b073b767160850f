#pragma once
// What a desktop session gives every program it starts and the benchmarks' private roots
// lack: a runtime folder of the user's own (XDG_RUNTIME_DIR, mode 0700). The benchmarks
// that time a program as a user starts it give it one under the root.

#include <filesystem>
#include <map>
#include <string>

#include "../tests/daemon/engine_fixture.hpp"

namespace cvbench {

inline std::map<std::string, std::string> session_environment(const cvtest::EngineRoot& root) {
  namespace fs = std::filesystem;
  const fs::path runtime = root.path / "runtime";
  std::error_code ec;
  fs::create_directories(runtime, ec);
  fs::permissions(runtime, fs::perms::owner_all, ec);
  return {{"XDG_RUNTIME_DIR", runtime.string()}};
}

}  // namespace cvbench
