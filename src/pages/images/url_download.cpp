/*
 * Proposes a file name from an address and decides whether an address and name may be sent; both
 * rules trim first and keep no state.
 */
#include "pages/images/url_download.hpp"

#include "pages/images/image_list_rules.hpp"

namespace cv {

// An address ending in isos/disk.qcow2?x=1 gives "disk.qcow2". Slashes at the end are dropped
// first, or the last segment would be empty.
std::string proposed_file_name(std::string_view url_text) {
  const std::string url(trim_white_space(url_text));
  std::string_view rest = url;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (const std::size_t slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (url.find("://") == std::string::npos || rest.empty()) return {};
  return std::string(rest);
}

bool url_download_accepted(std::string_view url, std::string_view file_name) {
  const std::string u(trim_white_space(url));
  const bool scheme = u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0;
  return scheme && u.size() >= 10 && !trim_white_space(file_name).empty();
}

}  // namespace cv
