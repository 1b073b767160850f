#pragma once
// QEMU builds the user added, kept in settings `installs` as [{id, path, label?}]:
// the checks a program passes before the engine ever runs it, and their ids.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/result.hpp"

namespace cvd {

inline constexpr std::size_t kMaxUserInstalls = 32;

// The settings member that remembers the last `user-<n>` handed out, so a removed
// build's id is never given to another one. Engine-owned: not shown, not writable.
inline constexpr const char* kLastUserInstallKey = "installs_last_id";

// Why `path` can't be added as a build, or nothing when it can: absolute, at most
// 4096 bytes, no control characters, a regular executable file named qemu-system-*.
// A leading "~/" is expanded first; `expanded` receives the path to use.
std::optional<std::string> user_install_path_problem(const std::string& path, std::string* expanded = nullptr);

struct InstallListProblem {
  std::string message;
};

// A settings PUT's `installs` array, checked and given ids. An entry equal to a stored
// one (same id and path) passes as it is: it was checked when it was added, and the
// library card sends the list back unchanged to ask for a rescan. Any other entry must
// pass the path checks and gets a fresh `user-<n>`; `last_id` is advanced for each.
cv::Result<nlohmann::json, InstallListProblem> checked_user_installs(const nlohmann::json& sent,
                                                                     const nlohmann::json& stored,
                                                                     std::int64_t& last_id);

// The highest n of the stored `user-<n>` ids and the remembered counter.
std::int64_t last_user_install_id(const nlohmann::json& settings);

}  // namespace cvd
