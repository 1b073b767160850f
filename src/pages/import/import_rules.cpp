/*
 * Turns engine records and JSON replies into the texts, tiles and request bodies of the import
 * page, without touching widgets or calling the engine. The functions keep no state between calls.
 * For an exported folder, folder_review reads the reply, review_is_empty decides whether the user
 * must be asked, and folder_import_body turns the answers into the request. For a command line,
 * command_request builds the first request, review_tiles and extra_lines describe the resulting
 * configuration, and save_body builds the request to store it.
 */
#include "pages/import/import_rules.hpp"

#include <algorithm>
#include <limits>

#include "engine/records/json_members.hpp"
#include "format/labels.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"
#include "shell/library_order.hpp"

namespace cv::import {
namespace {

// The separator is added only once there is some output, so empty parts at the front leave no
// stray separator, while an empty part further on still gets one.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Changes only the bytes a to z, so the result doesn't depend on the locale and the bytes of UTF-8
// characters pass through unchanged.
std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Multiplies without signed overflow, which would be undefined behaviour. A product that doesn't
// fit becomes the nearest limit: the minimum if exactly one factor is negative, otherwise the
// maximum.
std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

// Puts importable candidates first, then orders by lowered name. Equal entries compare false both
// ways, as the standard sort requires.
bool compare_import_candidates(const ImportCandidate& a, const ImportCandidate& b) {
  if (a.importable != b.importable) return a.importable;
  return lower_name(a.name) < lower_name(b.name);
}

void sort_import_candidates(std::vector<ImportCandidate>& candidates) {
  if (candidates.size() < 2) return;
  // The sort is stable, so candidates that compare equal keep the order the engine sent them in.
  std::stable_sort(candidates.begin(), candidates.end(), compare_import_candidates);
}

std::string candidate_source_chip(std::string_view source) {
  // Any source other than this one is shown as the engine wrote it.
  return source == "vm-manager" ? std::string("Virtual machine folder") : std::string(source);
}

// Describes a configuration as tiles in a fixed order: processor, memory, machine type, firmware,
// disks, CD-ROMs, network cards, display. The keys of repeated tiles count from 0 and their
// headings from 1, so the first disk is "disk0" with the heading "Disk 1".
std::vector<FactTile> review_tiles(const Json& config) {
  std::vector<FactTile> tiles;

  const Json& cpu = json_object_member(config, "cpu");
  std::int64_t count = saturating_product(
      saturating_product(json_integer_member(cpu, "sockets"), json_integer_member(cpu, "cores")), json_integer_member(cpu, "threads"));
  // Sockets, cores and threads are multiplied, so 2, 4 and 2 give 16. A zero or negative product
  // is shown as 1.
  if (count < 1) count = 1;
  const std::string model = json_text_or_empty(cpu, "model");
  std::vector<std::string> flags = json_text_items(cpu, "flags");
  // Shows at most four flags and sums up the rest: seven flags give four chips and "3 more flags".
  // The min keeps the end iterator inside a shorter list.
  std::vector<std::string> chips(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, flags.size())));
  if (flags.size() >= 5) chips.push_back(std::to_string(flags.size() - 4) + " more flags");
  tiles.push_back({"cpu", "Processor", vcpu_count_text(count),
                   model.empty() || model == "auto" ? "Automatic model" : model, false, chips});

  tiles.push_back({"mem", "Memory", format_mib(json_integer_member(config, "memory_mib")), "", false, {}});

  const Json& accel = json_object_member(config, "accel");
  std::string accel_text;
  if (json_text_or_empty(accel, "mode") == "auto") {
    accel_text = "Automatic accelerator";
  } else {
    std::vector<std::string> names = json_text_items(accel, "list");
    for (std::string& name : names) name = ascii_upper(name);
    // The arrows keep the list's order, so "kvm" followed by "tcg" reads "KVM → TCG".
    accel_text = join(names, " → ");
  }
  tiles.push_back({"machine", "Machine type", json_text_or_empty(config, "machine"), accel_text, true, {}});

  const std::string firmware = json_text_or_empty(json_object_member(config, "firmware"), "kind");

  tiles.push_back({"fw", "Firmware",
                   firmware == "uefi" ? "UEFI" : firmware == "uefi-secure" ? "UEFI with Secure Boot" : "BIOS",
                   json_true(json_object_member(config, "tpm"), "enabled") ? "TPM on" : "", false, {}});

  const Json& disks = json_array_member(config, "disks");
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const std::string file = json_text_or_empty(disks[i], "file");
    std::string value = file_name_part(file);
    // Falls back to the whole text when no file name can be taken from it, so the tile isn't left
    // blank.
    if (value.empty()) value = file;
    std::vector<std::string> parts;
    const std::string bus = bus_display_name(json_text(disks[i], "bus"));
    const std::string format = json_text_or_empty(disks[i], "format");
    // Only known parts are collected, so a disk without a bus or a format shows the other one
    // without a separator.
    if (!bus.empty()) parts.push_back(bus);
    if (!format.empty()) parts.push_back(format);
    tiles.push_back({"disk" + std::to_string(i), "Disk " + std::to_string(i + 1), value, join(parts, " · "), false, {}});
  }

  const Json& cdroms = json_array_member(config, "cdroms");
  for (std::size_t i = 0; i < cdroms.size(); ++i) {
    const std::string file = json_text_or_empty(cdroms[i], "file");
    tiles.push_back({"cd" + std::to_string(i), "CD-ROM " + std::to_string(i + 1),
                     file.empty() ? std::string("Empty") : file_name_part(file),
                     bus_display_name(json_text(cdroms[i], "bus")), false, {}});
  }

  const Json& nics = json_array_member(config, "nics");
  for (std::size_t i = 0; i < nics.size(); ++i) {
    std::vector<std::string> forwards;
    for (const Json& forward : json_array_member(nics[i], "forwards")) {
      std::string addr = json_text_or_empty(forward, "host_addr");
      if (addr.empty()) addr = "127.0.0.1";
      forwards.push_back(addr + ":" + std::to_string(json_integer_member(forward, "host_port")) + " → " +
                         std::to_string(json_integer_member(forward, "guest_port")));
    }
    // Cards are numbered only when there isn't exactly one.
    tiles.push_back({"nic" + std::to_string(i), nics.size() == 1 ? std::string("Network") : "Network " + std::to_string(i + 1),
                     json_text_or_empty(nics[i], "model"), "", false, forwards});
  }

  const std::string display = json_text_or_empty(json_object_member(config, "display"), "device");
  if (!display.empty()) tiles.push_back({"display", "Display", display, "", true, {}});
  return tiles;
}

// Lists the additional devices and SMBIOS entries in the form they have on a QEMU command line.
std::vector<std::string> extra_lines(const Json& config) {
  std::vector<std::string> lines;
  for (const std::string& device : json_text_items(config, "extra_devices")) lines.push_back("-device " + device);
  for (const std::string& entry : json_text_items(config, "smbios")) lines.push_back("-smbios " + entry);
  return lines;
}

std::string unrecognised_heading(std::size_t count) {
  return count == 1 ? std::string("1 argument not recognised") : std::to_string(count) + " arguments not recognised";
}

// Puts the line break before each note except the first, so the text doesn't end in an empty line.
std::string bulleted(const std::vector<std::string>& notes) {
  std::string body;
  for (const std::string& note : notes) body += (body.empty() ? "• " : "\n• ") + note;
  return body;
}

// A blank name becomes "imported", and a blank working directory is left out of the request
// altogether. The command line itself is sent untrimmed.
Json command_request(std::string_view name, const std::string& command_line, std::string_view working_dir) {
  const std::string_view trimmed_name = trim_white_space(name);
  Json body = {{"name", trimmed_name.empty() ? std::string("imported") : std::string(trimmed_name)},
               {"command_line", command_line}};
  const std::string_view dir = trim_white_space(working_dir);
  if (!dir.empty()) body["working_dir"] = std::string(dir);
  return body;
}

Json save_body(const Json& config, const std::string& program, std::string_view typed_name) {
  // Works on a copy, so the caller's configuration keeps its own name.
  Json sent = config;
  const std::string_view name = trim_white_space(typed_name);
  // A configuration that is neither an object nor null goes unchanged, and the
  // engine's refusal is what the user sees.
  if (!name.empty() && (sent.is_object() || sent.is_null())) sent["name"] = std::string(name);
  Json body = {{"config", std::move(sent)}};
  if (!program.empty()) body["program"] = program;
  return body;
}

KeptExtras candidate_extras(const ImportCandidate& c) {
  // The values are given by position and must follow the member order of KeptExtras. They are all
  // lists of strings, so a swapped pair would still compile.
  return {c.extra_args, c.extra_devices, c.open_forwards, c.shared_folders, c.outside_files};
}

// Gives the warnings for a found machine's card. Open forwards aren't among them, because the card
// offers those as a check box.
std::vector<std::string> card_extra_lines(const KeptExtras& extras) {
  std::vector<std::string> lines;
  for (const std::string& folder : extras.shared_folders) lines.push_back("Shares " + folder + " with the guest");
  for (const std::string& file : extras.outside_files) lines.push_back("Uses " + file + ", outside its folder");
  if (!extras.extra_args.empty()) lines.push_back("Extra arguments: " + join(extras.extra_args, " "));
  for (const std::string& device : extras.extra_devices) lines.push_back("Extra device: " + device);
  return lines;
}

std::string open_forwards_label(const std::vector<std::string>& forwards) {
  return "Let other computers reach " + join(forwards, ", ");
}

// Reads the engine's answer about an exported folder. outside_files isn't read from it and stays
// empty.
FolderReview folder_review(const Json& reply) {
  FolderReview review;
  review.name = json_text_or_empty(reply, "name");
  review.notes = json_text_items(reply, "notes");
  review.extras.extra_args = json_text_items(reply, "extra_args");
  review.extras.extra_devices = json_text_items(reply, "extra_devices");
  review.extras.open_forwards = json_text_items(reply, "open_forwards");
  review.extras.shared_folders = json_text_items(reply, "shared_folders");
  return review;
}

bool review_is_empty(const FolderReview& review) {
  return review.notes.empty() && review.extras.extra_args.empty() && review.extras.extra_devices.empty() &&
         review.extras.open_forwards.empty();
}

// Puts arguments and devices into one list, which supplies both the number in the review's heading
// and the lines in its body: two arguments and one device count as three.
std::vector<std::string> extra_argument_lines(const KeptExtras& extras) {
  std::vector<std::string> lines = extras.extra_args;
  for (const std::string& device : extras.extra_devices) lines.push_back("-device " + device);
  return lines;
}

std::string extra_arguments_heading(std::size_t count) {
  return count == 1 ? std::string("1 extra argument isn't imported") : std::to_string(count) + " extra arguments aren't imported";
}

std::string extra_arguments_body(const KeptExtras& extras) {
  std::string body =
      "The export asks QEMU for them as well. They can give the guest files and devices of this computer, so "
      "Corrivan leaves them out unless you keep them.";
  if (!extras.shared_folders.empty()) body += " They share " + join(extras.shared_folders, ", ") + " with the guest.";
  return body + "\n\n" + join(extra_argument_lines(extras), "\n");
}

// Extras and open forwards are added only when the user chose to keep them; otherwise their keys
// are absent. The kept values are the ones the review listed, so what is sent matches what was
// shown.
Json folder_import_body(const std::string& path, const FolderReview& review, bool keep_extras, bool keep_open_forwards) {
  Json body = {{"path", path}};
  if (keep_extras) {
    body["extra_args"] = review.extras.extra_args;
    body["extra_devices"] = review.extras.extra_devices;
  }
  if (keep_open_forwards) body["keep_open_forwards"] = true;
  return body;
}

std::optional<std::string> reply_id(const Json& reply) {
  return json_text(reply, "id");
}

// Returns a heading and body only if the reply holds a name other than the asked one: asking for
// "web" and getting "web-2" gives "Imported as web-2". A reply without a name counts as not
// renamed.
std::optional<std::pair<std::string, std::string>> renamed_notice(const std::string& asked, const Json& reply) {
  const std::optional<std::string> name = json_filled_text(reply, "name");
  if (!name || *name == asked) return std::nullopt;
  return std::make_pair("Imported as " + *name, "There's already a virtual machine called " + asked + ".");
}

// Uses the job's own message if it has text, and otherwise a stock one, so the error notice isn't
// left without an explanation.
std::string folder_import_failure_body(const Job& job) {
  return as_sentence(job.message && !job.message->empty() ? *job.message : "The import stopped without saying why");
}

std::string importing_caption(std::string_view path) { return "Importing " + file_name_part(path); }

}  // namespace cv::import
