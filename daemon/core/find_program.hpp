#pragma once
// Finding helper programs: the engine runs them by absolute path, never through a shell.

#include <optional>
#include <string>
#include <vector>

namespace cvd {

// The first executable regular file called `name` in the folders of PATH (when it is
// unset or empty, /usr/local/bin:/usr/bin:/bin), then in `also` (e.g. /usr/sbin, which
// a user's PATH often lacks). The one way the engine finds a helper program.
std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& also = {});

}  // namespace cvd
