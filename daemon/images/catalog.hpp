#pragma once
// The download catalogue: daemon/data/catalog.json compiled in, or the test engine's
// file (core/test_seams.hpp). Each entry is a CatalogEntry plus members only the engine
// reads: `sha256`/`sha512` (the digest), `sums_url` (a SUMS file holding it) and
// `pattern` (a file-name glob resolved in the folder listing at `url`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/image_entry.hpp"
#include "engine/result.hpp"
#include "images/checksums.hpp"

namespace cvd {

struct CatalogItem {
  cv::CatalogEntry entry;  // `emulated` and `support_note` as this host sees them
  std::optional<ExpectedDigest> digest;
  std::optional<std::string> sums_url;
  std::optional<std::string> pattern;
};

// Reads a catalogue file. `host_arch` decides `emulated` ("x86_64", "aarch64", ...).
cv::Result<std::vector<CatalogItem>, std::string> parse_catalog(std::string_view text, const std::string& host_arch);

// Why a catalogue can't be offered as it is: repeated ids or labels, or a label
// inside another (the application ties downloads to entries by their label). "" when fine.
std::string catalog_problem(const std::vector<CatalogItem>& items);

class Catalog {
 public:
  // The test engine's file when it has one, else the compiled-in file. A file that can't be read
  // is logged and gives an empty catalogue.
  static Catalog load(const std::string& host_arch);

  const std::vector<CatalogItem>& items() const { return items_; }
  const CatalogItem* find(const std::string& id) const;
  // GET api/catalog: the entries without the engine's own members.
  nlohmann::json public_json() const;

 private:
  std::vector<CatalogItem> items_;
};

}  // namespace cvd
