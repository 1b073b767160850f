# Run as a script (cmake -P): writes OUT, a C++ source holding every file of FILES
# (paths relative to BASE, separated by "|") as bytes, and the lookup
# cvd::embedded_data(name) over them.
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(rows "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${BASE}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kData${index}[] = {${bytes}0x00};\n")
  string(APPEND rows "    {\"${rel}\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the files under ${BASE}; edit those, not this.
#include \"core/embedded_data.hpp\"

#include <cstddef>

namespace cvd {
namespace {
${arrays}
struct Row {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
const Row kRows[] = {
${rows}    {nullptr, nullptr, 0},
};
}  // namespace

std::optional<std::string_view> embedded_data(std::string_view name) {
  for (const Row* r = kRows; r->name; ++r)
    if (name == r->name) return std::string_view(reinterpret_cast<const char*>(r->data), r->size);
  return std::nullopt;
}

}  // namespace cvd
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
