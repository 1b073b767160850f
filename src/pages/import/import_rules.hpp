#pragma once
// The Import page's rules that need no widgets: the order of found folders, the
// review's fact tiles read from a machine configuration, and the request bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/import_candidate.hpp"
#include "engine/records/job.hpp"

namespace cv::import {

using Json = nlohmann::json;

// Importable first, then by lower-cased name; ties keep the engine's order.
bool compare_import_candidates(const ImportCandidate& a, const ImportCandidate& b);
void sort_import_candidates(std::vector<ImportCandidate>& candidates);
// The chip that says what kind of folder was found.
std::string candidate_source_chip(std::string_view source);

// One fact tile of the command-line review.
struct FactTile {
  std::string key;
  std::string title;
  std::string value;
  std::string caption;  // empty for none
  bool monospace = false;
  std::vector<std::string> chips;
  bool operator==(const FactTile&) const = default;
};
std::vector<FactTile> review_tiles(const Json& config);
// "-device {}" for each extra device, then "-smbios {}" for each SMBIOS entry.
std::vector<std::string> extra_lines(const Json& config);
std::string unrecognised_heading(std::size_t count);
// The engine's notes as the reviews list them: "• {}" on lines of their own.
std::string bulleted(const std::vector<std::string>& notes);

// The parse request of a pasted command line.
Json command_request(std::string_view name, const std::string& command_line, std::string_view working_dir);
// The save body: the configuration with the typed name, and the program when known.
Json save_body(const Json& config, const std::string& program, std::string_view typed_name);

// What an import would keep beyond its summary, as the engine lists it (a found
// folder's candidate, an exported folder's review).
struct KeptExtras {
  std::vector<std::string> extra_args;
  std::vector<std::string> extra_devices;
  std::vector<std::string> open_forwards;
  std::vector<std::string> shared_folders;
  std::vector<std::string> outside_files;
  bool operator==(const KeptExtras&) const = default;
};
KeptExtras candidate_extras(const ImportCandidate& candidate);
// A found folder's card: "Shares {} with the guest", "Uses {}, outside its folder",
// "Extra arguments: {}", "Extra device: {}". Open forwards have their own check box.
std::vector<std::string> card_extra_lines(const KeptExtras& extras);
// The check box that keeps forwards open: "Let other computers reach {}, {}".
std::string open_forwards_label(const std::vector<std::string>& forwards);

// The reply of POST api/import/folder/review.
struct FolderReview {
  std::string name;
  std::vector<std::string> notes;
  KeptExtras extras;
};
FolderReview folder_review(const Json& reply);
// Nothing to tell or ask: the import starts at once.
bool review_is_empty(const FolderReview& review);
// The extra arguments as the review lists them: each argument, then "-device {}".
std::vector<std::string> extra_argument_lines(const KeptExtras& extras);
std::string extra_arguments_heading(std::size_t count);
std::string extra_arguments_body(const KeptExtras& extras);
// POST api/import/folder after the review: what the user chose to keep goes back.
Json folder_import_body(const std::string& path, const FolderReview& review, bool keep_extras, bool keep_open_forwards);

// The machine id a finished job or a reply names, when it is a string.
std::optional<std::string> reply_id(const Json& reply);
// An import whose name was taken got another: the title and body that say so
// ("Imported as Work PC 2", "There's already a virtual machine called Work PC.").
// None when the reply keeps the name it was asked for, or names none.
std::optional<std::pair<std::string, std::string>> renamed_notice(const std::string& asked, const Json& reply);
// The notice body of a folder import that did not open a machine.
std::string folder_import_failure_body(const Job& job);
// "Importing {}" with the text after the last "/" or "\".
std::string importing_caption(std::string_view path);

}  // namespace cv::import
