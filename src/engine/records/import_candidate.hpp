#pragma once
// A machine folder found on this computer that could be imported
// (GET api/import/scan).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/read_error.hpp"

namespace cv {

struct ImportCandidate {
  std::string source;  // "vm-manager" or another kind of find
  std::string path;
  std::string name;
  std::string summary;
  bool importable = false;
  std::optional<std::string> reason;
  // What the import would keep beyond the summary; each absent when empty.
  std::vector<std::string> extra_args;      // arguments QEMU gets as written
  std::vector<std::string> extra_devices;   // -device values
  std::vector<std::string> open_forwards;   // "0.0.0.0:2222 → 22": forwards other computers reach
  std::vector<std::string> shared_folders;  // folders of this computer the guest sees
  std::vector<std::string> outside_files;   // files outside the folder its drives or firmware name

  bool operator==(const ImportCandidate&) const = default;
};

ReadResult<ImportCandidate> import_candidate_from_text(std::string_view text);
ReadResult<ImportCandidate> import_candidate_from_value(nlohmann::json value);
ReadResult<std::vector<ImportCandidate>> import_candidates_from_text(std::string_view text);

void to_json(nlohmann::json& out, const ImportCandidate& candidate);
std::string to_json_text(const ImportCandidate& candidate);

}  // namespace cv
