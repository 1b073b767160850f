#pragma once
// Paths a machine's configuration names, as tools get them.

#include <string>

namespace cvd {

// A disk or disc path as tools get it: relative ones are inside the machine folder.
inline std::string path_in(const std::string& file, const std::string& machine_dir) {
  return !file.empty() && file.front() == '/' ? file : machine_dir + "/" + file;
}

}  // namespace cvd
