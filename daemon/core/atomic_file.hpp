#pragma once
// Whole-file replacement that never leaves a half-written file behind:
// `<name>.tmp.<pid>` created O_EXCL|O_NOFOLLOW with `mode`, written, fsync'd,
// renamed over the target, then the folder fsync'd.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/result.hpp"

namespace cvd {

cv::Result<cv::Unit, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view data,
                                                        unsigned mode = 0600);

// Whole file as text (core/outside_file.hpp: never waiting on a FIFO, at most 64 MiB);
// an error text when it cannot be read.
cv::Result<std::string, std::string> read_whole_file(const std::filesystem::path& file);

// Creates missing components with 0700 (existing ones are left as they are).
cv::Result<cv::Unit, std::string> make_private_dirs(const std::filesystem::path& dir);

}  // namespace cvd
