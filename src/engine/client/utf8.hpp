#pragma once
#include <string>
#include <string_view>

namespace cv {

// Whether `text` is well-formed UTF-8 (NUL bytes allowed).
bool is_valid_utf8(std::string_view text);
// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace cv
