#pragma once
// The cloud-init seed disc: an ISO 9660 image with Joliet (and Rock Ridge)
// names and the volume id "cidata", written in-process by libisofs.

#include "engine/result.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvd {

// The file names of the seed, in the order they are written.
inline constexpr const char* kSeedFiles[] = {"meta-data", "user-data", "network-config"};

// The image holding `files` (name, content) at its root.
cv::Result<std::string, std::string> build_seed_iso(const std::vector<std::pair<std::string, std::string>>& files);

// A seed file's content: nothing when it is missing, or (with `error` set) when
// it isn't a regular file of at most 1 MiB. Links are not followed.
std::optional<std::string> read_seed_file(const std::string& path, std::string* error);

// Remakes <dir>/seed.iso from the seed files in `dir` (a missing one is left
// out), replacing the old image atomically. Links are not followed.
cv::Result<cv::Unit, std::string> write_seed_iso(const std::string& dir);

}  // namespace cvd
