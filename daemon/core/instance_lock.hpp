#pragma once
// One engine per run directory: flock on run/engine.lock, held until the process ends.

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/result.hpp"

namespace cvd {

// Retries every 200 ms while another engine holds the lock (it may still be shutting
// down), up to `patience`. Error: "another corrivan-engine (pid N) is running".
// Returns the lock's descriptor (kept open for the life of the process).
cv::Result<int, std::string> acquire_instance_lock(const std::filesystem::path& run_dir,
                                                   std::chrono::milliseconds patience = std::chrono::seconds(50));

}  // namespace cvd
