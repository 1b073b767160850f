/*
 * Turns image records into what the list displays and compares, with no state between calls.
 * Filtering and sorting work on an ImageSearchKey made once per image, and image_display_order
 * returns positions, so the records themselves stay where they are. Matching is a plain substring
 * test, which ignores case because keys and query are both lower-cased beforehand.
 */
#include "pages/images/image_list_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "format/labels.hpp"
#include "format/sizes.hpp"
#include "format/unicode_case.hpp"
#include "os_logos/os_logos.hpp"
#include "shell/library_order.hpp"

namespace cv {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

void remove_every(std::string& text, std::string_view part) {
  // An empty part is found at every position and erases nothing, so the loop below would not end.
  if (part.empty()) return;
  // Searching resumes where the text was cut, so a match formed across the cut is kept: removing
  // "ab" from "aabb" leaves "ab".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

ImageLogo image_logo(const ImageEntry& image) {
  ImageLogo logo;
  logo.key = logo_key_for_file_name(image.name);
  const std::string& text = logo.key;
  // The name is tested before the kind, so a cloud image whose key contains "sonoma" gets the
  // "macos" family.
  if (contains(text, "macos") || contains(text, "sequoia") || contains(text, "sonoma")) {
    logo.family = "macos";
  } else if (image.kind == "cloud") {
    logo.family = "linux-cloud";
  }
  return logo;
}

std::string image_search_query(std::string_view text) { return lower_name(trim_white_space(text)); }

ImageSearchKey image_search_key(const ImageEntry& image) {
  return {image.kind, lower_name(image.name), lower_name(image.path)};
}

bool image_passes(const ImageSearchKey& key, std::string_view filter_key, std::string_view query) {
  if (filter_key != kEveryKind && key.kind != filter_key) return false;
  // The query must come from image_search_query: an upper-case letter in it would match neither
  // lower-cased field.
  return query.empty() || contains(key.name, query) || contains(key.path, query);
}

std::vector<std::size_t> image_display_order(const std::vector<ImageSearchKey>& keys) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string's < compares unsigned bytes, shorter first on a common prefix.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a].name < keys[b].name; });
  return order;
}

std::string image_count_line(const std::vector<ImageEntry>& images) {
  std::int64_t total = 0;
  for (const auto& image : images) {
    // A negative size counts as zero, so it can't lower the total.
    const std::int64_t bytes = std::max<std::int64_t>(image.bytes, 0);
    // The room left is compared before adding, because signed overflow is undefined; a sum that
    // would pass the maximum stays at the maximum.
    total = bytes > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                     : total + bytes;
  }
  const std::size_t n = images.size();
  return std::to_string(n) + (n == 1 ? " file" : " files") + " \u00B7 " + format_bytes(total) + " on this computer";
}

std::vector<std::string> image_chips(const ImageEntry& image) {
  std::vector<std::string> chips;
  if (image.in_use_by)
    for (const auto& machine : *image.in_use_by) chips.push_back("In use by " + machine);
  if (auto arch = arch_display_name(image.arch)) chips.push_back(std::move(*arch));
  chips.emplace_back(image_kind_label(image.kind));
  return chips;
}

bool image_starts_a_machine(std::string_view kind) { return kind == "cloud" || kind == "disk" || kind == "iso"; }

}  // namespace cv
