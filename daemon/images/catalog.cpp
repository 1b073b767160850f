/*
 * Turns the catalogue's JSON into CatalogItems and serves them by id or as public JSON. load()
 * picks the source text, parse_catalog() splits each entry into its public record and the members
 * the engine uses to find and verify the file, and catalog_problem() then looks for entries that
 * could be confused with each other. Unreadable text leaves the catalogue empty, while a problem
 * between entries is only logged and the items stay.
 */
#include "images/catalog.hpp"

#include <cstdlib>
#include <set>

#include "core/atomic_file.hpp"
#include "core/embedded_data.hpp"
#include "core/log.hpp"
#include "core/test_seams.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;

constexpr const char* kEmulationNote = "Runs in emulation here, so it's slow.";
}  // namespace

cv::Result<std::vector<CatalogItem>, std::string> parse_catalog(std::string_view text, const std::string& host_arch) {
  // With exceptions off, malformed text gives a discarded value, which isn't an array, so the next
  // check covers it too.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_array()) return cv::make_error(std::string("the catalogue isn't a JSON array"));
  std::vector<CatalogItem> items;
  for (auto& value : doc) {
    if (!value.is_object()) return cv::make_error(std::string("a catalogue entry isn't a JSON object"));
    CatalogItem item;
    for (const char* key : {"sha256", "sha512"}) {
      if (auto hex = cv::json_text(value, key)) {
        item.digest = digest_from_hex(*hex);
        if (!item.digest) return cv::make_error(std::string("a catalogue entry has a malformed ") + key);
      }
    }
    item.sums_url = cv::json_text(value, "sums_url");
    item.pattern = cv::json_text(value, "pattern");
    // Removed before the record is read, so they don't reach public_json(); `emulated` goes too,
    // because it is worked out below for this host.
    for (const char* key : {"sha256", "sha512", "sums_url", "pattern", "emulated"}) value.erase(key);
    auto entry = cv::catalog_entry_from_value(std::move(value));
    if (!entry.ok()) return cv::make_error("a catalogue entry doesn't read: " + entry.error().message);
    item.entry = std::move(entry).value();
    const auto& arch = item.entry.arch;
    // On an "x86_64" host, "aarch64" is emulated; "x86_64", "any", an empty and an absent arch
    // aren't.
    item.entry.emulated = arch && !arch->empty() && *arch != "any" && *arch != host_arch;
    if (item.entry.emulated && !item.entry.support_note) item.entry.support_note = kEmulationNote;
    items.push_back(std::move(item));
  }
  return items;
}

std::string catalog_problem(const std::vector<CatalogItem>& items) {
  std::set<std::string> ids;
  for (const auto& item : items) {
    if (item.entry.id.empty()) return "an entry has an empty id";
    if (!ids.insert(item.entry.id).second) return "the id " + item.entry.id + " is used twice";
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (i == k) continue;
      const auto& a = items[i].entry.label;
      const auto& b = items[k].entry.label;
      if (a.empty()) return "the entry " + items[i].entry.id + " has no label";
      // Both orders of each pair are tried, so "Server" is caught inside "Server Minimal"
      // whichever comes first; equal labels are caught too, as a string contains itself.
      if (b.find(a) != std::string::npos) return "the label \"" + a + "\" is part of \"" + b + "\"";
    }
  }
  return "";
}

Catalog Catalog::load(const std::string& host_arch) {
  Catalog catalog;
  std::string text;
  std::string source = "the built-in catalogue";
  if (const std::string& file = test_seams().catalog_file; !file.empty()) {
    source = file;
    auto read = read_whole_file(file);
    if (!read.ok()) {
      log_error("images", "can't read the catalogue " + source + ": " + read.error());
      return catalog;
    }
    text = std::move(read).value();
  } else if (auto data = embedded_data("catalog.json")) {
    text = std::string(*data);
  }
  auto parsed = parse_catalog(text, host_arch);
  if (!parsed.ok()) {
    log_error("images", source + " doesn't read: " + parsed.error());
    return catalog;
  }
  catalog.items_ = std::move(parsed).value();
  if (auto problem = catalog_problem(catalog.items_); !problem.empty()) log_warn("images", source + ": " + problem);
  return catalog;
}

// The pointer is into items_, and a download task holds on to it, so the items mustn't change
// while downloads may run.
const CatalogItem* Catalog::find(const std::string& id) const {
  for (const auto& item : items_)
    if (item.entry.id == id) return &item;
  return nullptr;
}

json Catalog::public_json() const {
  json out = json::array();
  for (const auto& item : items_) out.push_back(json(item.entry));
  return out;
}

}  // namespace cvd
