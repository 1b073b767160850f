#pragma once
// engine.json in the run directory: {"url","token","pid"}, 0600, atomic.

#include <filesystem>
#include <string>

#include "engine/result.hpp"

namespace cvd {

// `file` is EnginePaths::handoff_file().
cv::Result<cv::Unit, std::string> write_handoff(const std::filesystem::path& file, const std::string& url,
                                                const std::string& token, int pid);

// Removes engine.json only while it still names `pid`: a newer engine may have replaced it.
void remove_handoff_if_ours(const std::filesystem::path& file, int pid);

}  // namespace cvd
