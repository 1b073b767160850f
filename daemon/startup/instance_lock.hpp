#pragma once
// One engine per run directory: flock on run/engine.lock, held until the process ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/result.hpp"

namespace cvd {

// Waits between attempts; false when the engine is to give up waiting (a stop signal came).
using LockPause = std::function<bool(std::chrono::milliseconds)>;

// Retries every 200 ms while another engine holds the lock (it may still be shutting
// down), up to `patience`. Error: "another corrivan-engine (pid N) is running", or
// kLockWaitStopped when `pause` said to give up.
// Returns the lock's descriptor (kept open for the life of the process). `file` is
// EnginePaths::lock_file().
cv::Result<int, std::string> acquire_instance_lock(const std::filesystem::path& file, const LockPause& pause,
                                                   std::chrono::milliseconds patience = std::chrono::seconds(50));
inline constexpr const char* kLockWaitStopped = "stopped while waiting for the instance lock";

}  // namespace cvd
