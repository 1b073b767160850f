#pragma once
// The version both programs report: the build's project version (CMakeLists.txt), which
// debian/changelog and the newest release of the AppStream metadata repeat.

namespace cv {

inline constexpr const char* kVersion = CORRIVAN_VERSION;

}  // namespace cv
