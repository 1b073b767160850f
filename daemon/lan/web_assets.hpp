#pragma once
// The page other devices load, compiled in from daemon/data/web/.

#include <string_view>

namespace cvd {

struct WebAsset {
  std::string_view name;          // file name in daemon/data/web/
  std::string_view content_type;
  std::string_view body;
};

// The file a GET of `path` serves ("/" is index.html), or nothing.
const WebAsset* find_web_asset(std::string_view path);

}  // namespace cvd
