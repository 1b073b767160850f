#pragma once
// Paths that arrive in request bodies: a leading "~/" is expanded, then the path must
// be absolute, at most 4096 bytes, without NUL or control characters.

#include <optional>
#include <string>

namespace cvd {

// The expanded path, or nothing when it breaks one of the rules above.
std::optional<std::string> body_path(const std::string& sent);

}  // namespace cvd
