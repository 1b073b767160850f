/*
 * Plain value types for images on hand and images on offer, with functions to read them from text
 * or parsed JSON and to write them back. Optional members keep "not reported" apart from an empty
 * or zero value, so callers must test them before use.
 */
#pragma once
// The image library (GET api/images) and the download catalogue (GET api/catalog).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/read_error.hpp"

namespace cv {

struct ImageEntry {
  std::string path;
  std::string name;
  std::string kind;  // "iso", "disk", "cloud", "firmware", "drivers", "manual" or another
  // Not optional: a default-built entry also has 0, so 0 alone does not prove an empty file.
  std::int64_t bytes = 0;
  std::optional<std::string> catalog_id;
  std::optional<std::string> arch;
  std::optional<std::vector<std::string>> in_use_by;  // absent != empty

  // Compares every member, so an entry with no in_use_by differs from one whose list is empty.
  bool operator==(const ImageEntry&) const = default;
};

struct CatalogEntry {
  std::string id;
  std::string label;
  std::optional<std::string> os_family;
  std::string kind;
  // May be absent, so check it before offering a download.
  std::optional<std::string> url;
  std::optional<std::int64_t> bytes;
  std::optional<std::int64_t> approx_bytes;
  std::optional<std::string> homepage;
  std::optional<std::string> notes;
  std::optional<std::string> arch;
  bool emulated = false;
  std::optional<std::string> support_note;

  bool operator==(const CatalogEntry&) const = default;
};

ReadResult<ImageEntry> image_entry_from_text(std::string_view text);
ReadResult<ImageEntry> image_entry_from_value(nlohmann::json value);
ReadResult<std::vector<ImageEntry>> image_entries_from_text(std::string_view text);

ReadResult<CatalogEntry> catalog_entry_from_text(std::string_view text);
ReadResult<CatalogEntry> catalog_entry_from_value(nlohmann::json value);
ReadResult<std::vector<CatalogEntry>> catalog_entries_from_text(std::string_view text);

void to_json(nlohmann::json& out, const ImageEntry& entry);
void to_json(nlohmann::json& out, const CatalogEntry& entry);
std::string to_json_text(const ImageEntry& entry);
std::string to_json_text(const CatalogEntry& entry);

}  // namespace cv
