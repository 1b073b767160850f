#pragma once
// The "Download from a URL" dialog's rules: the file name it proposes for an
// address and which address and name it sends.

#include <string>
#include <string_view>

namespace cv {

// The last path segment of the address without query or fragment; empty for a
// text that is no address.
std::string proposed_file_name(std::string_view url_text);

// "http://" or "https://", at least 10 bytes, and a file name (both trimmed).
bool url_download_accepted(std::string_view url, std::string_view file_name);

}  // namespace cv
