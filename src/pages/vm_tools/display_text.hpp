#pragma once
// Text that came from QEMU, a guest or a file, made fit for GTK, which takes
// only well-formed UTF-8 without NUL bytes.

#include <string>
#include <string_view>

namespace cv {

// Every ill-formed sequence and every NUL byte becomes U+FFFD; valid text is copied.
std::string display_text(std::string_view text);

}  // namespace cv
