#pragma once
// Paths that arrive in request bodies. The engine has no shell, but a path still
// decides which file it reads or writes, so every one is checked the same way.

#include <optional>
#include <string>
#include <string_view>

namespace cvd {

// A leading "~/" expanded with $HOME; then absolute, at most 4096 bytes, with no
// NUL or control characters. Nothing when it fails any of these.
std::optional<std::string> body_path(std::string_view raw);

// The path with its links, "." and ".." resolved (realpath(3)); "" when it isn't there.
std::string real_path(const std::string& path);

// body_path() naming an existing folder (stat follows links, as a user means it).
std::optional<std::string> body_folder(std::string_view raw);

}  // namespace cvd
