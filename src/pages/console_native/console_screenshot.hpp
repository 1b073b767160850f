#pragma once
// The name a console screenshot is first offered under.

#include <ctime>
#include <optional>
#include <string>

namespace cv {

// "{name} {%Y-%m-%d %H.%M.%S}.png"; the time part is empty when there is no time.
std::string screenshot_file_name(const std::string& vm_name, const std::optional<std::tm>& local_time);

}  // namespace cv
