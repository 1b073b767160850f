#pragma once
// The environment of every program the engine starts (QEMU, qemu-img, swtpm, the
// helpers): the engine's own without its CORRIVAN_* variables, which speak to the
// engine (a token, the test engine's seams) and to no program it runs.

#include <string>
#include <vector>

namespace cvd {

class ChildEnvironment {
 public:
  ChildEnvironment();
  // NULL-terminated, for execve and posix_spawn; lives as long as this object.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace cvd
