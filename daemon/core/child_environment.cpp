/*
 * Copies the environment first and takes pointers second, since a growing vector could move the
 * strings they point into.
 */
#include "core/child_environment.hpp"

#include <cstring>
#include <unistd.h>  // environ

namespace cvd {

ChildEnvironment::ChildEnvironment() {
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "CORRIVAN_", 9) != 0) entries_.emplace_back(*e);
  for (auto& s : entries_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

}  // namespace cvd
