#pragma once
// Data files compiled into the engine (cv_embed_files in cmake/embed_files.cmake):
// each group of files gets `std::span<const EmbeddedFile> embedded_<group>_files()`
// in a generated header "embedded_<group>.hpp".

#include <span>
#include <string_view>

namespace cvd {

struct EmbeddedFile {
  std::string_view name;  // the file name, without its folder
  std::string_view data;
};

}  // namespace cvd
