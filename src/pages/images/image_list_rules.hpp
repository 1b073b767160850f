#pragma once
// What the image list shows, without widgets: an image's logo, which images the
// kind toggles and the search text keep, their order, the count line and the chips.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/image_entry.hpp"
#include "format/text_transforms.hpp"

namespace cv {

struct ImageLogo {
  std::string key;     // matched against the logo catalogue
  std::string family;  // "macos", "linux-cloud" or empty
};
ImageLogo image_logo(const ImageEntry& image);

// Removes every occurrence of `part`, left to right.
void remove_every(std::string& text, std::string_view part);

// The search text as the list compares it: trimmed, then lower-cased.
std::string image_search_query(std::string_view text);

// What the filters compare of one image, lower-cased once per image list.
struct ImageSearchKey {
  std::string kind;
  std::string name;  // lower-cased
  std::string path;  // lower-cased
};
ImageSearchKey image_search_key(const ImageEntry& image);

// The kind toggles' keys, in their order: the first keeps every kind, the others
// are image kinds (image_kind_label names them).
inline constexpr std::string_view kEveryKind = "all";
inline constexpr std::string_view kKindToggleKeys[] = {kEveryKind, "cloud", "iso", "disk", "firmware"};

// The kind toggle's key and the query both keep the image.
bool image_passes(const ImageSearchKey& key, std::string_view filter_key, std::string_view query);

// Positions in `images` in display order: by lower-cased name, byte by byte;
// equal names keep the engine's order.
std::vector<std::size_t> image_display_order(const std::vector<ImageSearchKey>& keys);

// "{n} file(s) · {total size} on this computer".
std::string image_count_line(const std::vector<ImageEntry>& images);

// "In use by {}" for each machine, the architecture when it is worth saying, the kind.
std::vector<std::string> image_chips(const ImageEntry& image);

// Kinds a new virtual machine can start from: "cloud", "disk" and "iso".
bool image_starts_a_machine(std::string_view kind);

}  // namespace cv
