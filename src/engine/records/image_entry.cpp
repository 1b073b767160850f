/*
 * Converts image library and catalogue entries between JSON and structs. Each struct has one field
 * table giving its keys and how strictly each is treated; the generic record reader and writer do
 * the rest. The public functions below are thin wrappers that choose the type and whether the
 * input is text, a parsed value or a whole list.
 */
#include "engine/records/image_entry.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

// C++ wants this specialisation declared before any use that would instantiate the template, so it
// stands ahead of the wrappers.
template <>
const RecordDesc<ImageEntry>& record_desc<ImageEntry>() {
  static const FieldDesc<ImageEntry> fields[] = {
      required<&ImageEntry::path>("path"),
      required<&ImageEntry::name>("name"),
      required<&ImageEntry::kind>("kind"),
      defaulted<&ImageEntry::bytes>("bytes"),
      optional_field<&ImageEntry::catalog_id>("catalog_id"),
      optional_field<&ImageEntry::arch>("arch"),
      optional_field<&ImageEntry::in_use_by>("in_use_by"),
  };
  static const RecordDesc<ImageEntry> desc{"struct ImageEntry", fields};
  return desc;
}

template <>
const RecordDesc<CatalogEntry>& record_desc<CatalogEntry>() {
  // An entry needs only its id, label and kind. The exact and the approximate size are separate
  // keys, and neither is filled from the other here.
  static const FieldDesc<CatalogEntry> fields[] = {
      required<&CatalogEntry::id>("id"),
      required<&CatalogEntry::label>("label"),
      optional_field<&CatalogEntry::os_family>("os_family"),
      required<&CatalogEntry::kind>("kind"),
      optional_field<&CatalogEntry::url>("url"),
      optional_field<&CatalogEntry::bytes>("bytes"),
      optional_field<&CatalogEntry::approx_bytes>("approx_bytes"),
      optional_field<&CatalogEntry::homepage>("homepage"),
      optional_field<&CatalogEntry::notes>("notes"),
      optional_field<&CatalogEntry::arch>("arch"),
      defaulted<&CatalogEntry::emulated>("emulated"),
      optional_field<&CatalogEntry::support_note>("support_note"),
  };
  static const RecordDesc<CatalogEntry> desc{"struct CatalogEntry", fields};
  return desc;
}

}  // namespace cv::records

namespace cv {

ReadResult<ImageEntry> image_entry_from_text(std::string_view text) { return records::read_text<ImageEntry>(text); }
// The value is taken by copy and then moved on, so a caller that passes a named value keeps its
// own intact.
ReadResult<ImageEntry> image_entry_from_value(nlohmann::json value) {
  return records::read_value<ImageEntry>(std::move(value));
}
// One result covers the whole list; there is no outcome for each entry.
ReadResult<std::vector<ImageEntry>> image_entries_from_text(std::string_view text) {
  return records::read_text<std::vector<ImageEntry>>(text);
}

ReadResult<CatalogEntry> catalog_entry_from_text(std::string_view text) {
  return records::read_text<CatalogEntry>(text);
}
ReadResult<CatalogEntry> catalog_entry_from_value(nlohmann::json value) {
  return records::read_value<CatalogEntry>(std::move(value));
}
ReadResult<std::vector<CatalogEntry>> catalog_entries_from_text(std::string_view text) {
  return records::read_text<std::vector<CatalogEntry>>(text);
}

void to_json(nlohmann::json& out, const ImageEntry& entry) { out = records::write_record(entry); }
void to_json(nlohmann::json& out, const CatalogEntry& entry) { out = records::write_record(entry); }
std::string to_json_text(const ImageEntry& entry) { return compact_json(records::write_record(entry)); }
std::string to_json_text(const CatalogEntry& entry) { return compact_json(records::write_record(entry)); }

}  // namespace cv
