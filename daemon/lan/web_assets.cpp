/*
 * Serves the web page's files from memory. The first find_web_asset call builds a table from
 * kWebFiles and the embedded data, and later calls search it.
 */
#include "lan/web_assets.hpp"

#include <string>
#include <vector>

#include "core/embedded_data.hpp"

namespace cvd {

namespace {
// Goes by the text from the last dot on; a name without a dot gets the generic type.
std::string_view content_type_of(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The page's files, compiled in under daemon/data/web/.
constexpr std::string_view kWebFiles[] = {"index.html", "app.js", "style.css"};
}  // namespace

// The static table isn't changed after it is built, so returned pointers stay valid. A file with
// no embedded data is left out and gives null.
const WebAsset* find_web_asset(std::string_view path) {
  static const auto assets = [] {
    std::vector<WebAsset> list;
    for (const auto name : kWebFiles) {
      if (auto data = embedded_data("web/" + std::string(name))) list.push_back({name, content_type_of(name), *data});
    }
    return list;
  }();
  // "/app.js" becomes "app.js"; an empty path stays empty and matches nothing.
  const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(path.empty() ? 0 : 1);
  for (const auto& a : assets) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace cvd
