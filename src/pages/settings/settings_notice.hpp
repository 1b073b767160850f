#pragma once
// What the settings window carries across rebuilds besides the engine's values:
// its one pending notice and the QEMU page's activity line.

#include <optional>
#include <string>

#include "ui/notice.hpp"

namespace cv {

// Shown at the top of a page after every rebuild until an operation replaces or
// clears it; its close button only hides it until the next rebuild.
struct SettingsNotice {
  std::string heading;
  NoticeKind kind = NoticeKind::Info;
  std::string body;
  bool operator==(const SettingsNotice&) const = default;
};

// What the QEMU page shows as running: looking for QEMU, installing it.
struct QemuActivity {
  std::string text;
  std::optional<double> progress;  // a fraction; the page clamps it to 0..1
};

// Whether `next` would show exactly what `stored` shows: the same text byte for
// byte and either no progress on both or numerically equal ones (NaN never equal).
bool same_activity(const std::optional<QemuActivity>& stored, const QemuActivity& next);

}  // namespace cv
