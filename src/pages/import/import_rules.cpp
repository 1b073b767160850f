#include "pages/import/import_rules.hpp"

#include <algorithm>
#include <limits>

#include "format/labels.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"
#include "pages/machines/library_order.hpp"
#include "pages/new_vm/wizard_rules.hpp"

namespace cv::import {
namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::int64_t number_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_number()) return 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return new_vm::truncate_to_int64(value->get<double>());
}

const Json& array_member(const Json& object, const char* key) {
  static const Json kEmpty = Json::array();
  const Json* value = member(object, key);
  return value && value->is_array() ? *value : kEmpty;
}

std::vector<std::string> texts_of(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

const Json& object_member(const Json& object, const char* key) {
  static const Json kNull;
  const Json* value = member(object, key);
  return value && value->is_object() ? *value : kNull;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

bool compare_import_candidates(const ImportCandidate& a, const ImportCandidate& b) {
  if (a.importable != b.importable) return a.importable;
  return lower_name(a.name) < lower_name(b.name);
}

void sort_import_candidates(std::vector<ImportCandidate>& candidates) {
  if (candidates.size() < 2) return;
  std::stable_sort(candidates.begin(), candidates.end(), compare_import_candidates);
}

std::string candidate_source_chip(std::string_view source) {
  return source == "vm-manager" ? std::string("Virtual machine folder") : std::string(source);
}

std::vector<FactTile> review_tiles(const Json& config) {
  std::vector<FactTile> tiles;

  const Json& cpu = object_member(config, "cpu");
  std::int64_t count = saturating_product(
      saturating_product(number_member(cpu, "sockets"), number_member(cpu, "cores")), number_member(cpu, "threads"));
  if (count < 1) count = 1;
  const std::string model = text_member(cpu, "model");
  std::vector<std::string> flags = texts_of(array_member(cpu, "flags"));
  std::vector<std::string> chips(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, flags.size())));
  if (flags.size() >= 5) chips.push_back(std::to_string(flags.size() - 4) + " more flags");
  tiles.push_back({"cpu", "Processor", new_vm::vcpu_count_text(count),
                   model.empty() || model == "auto" ? "Automatic model" : model, false, chips});

  tiles.push_back({"mem", "Memory", format_mib(number_member(config, "memory_mib")), "", false, {}});

  const Json& accel = object_member(config, "accel");
  std::string accel_text;
  if (text_member(accel, "mode") == "auto") {
    accel_text = "Automatic accelerator";
  } else {
    std::vector<std::string> names = texts_of(array_member(accel, "list"));
    for (std::string& name : names) name = ascii_upper(name);
    accel_text = join(names, " → ");
  }
  tiles.push_back({"machine", "Machine type", text_member(config, "machine"), accel_text, true, {}});

  const std::string firmware = text_member(object_member(config, "firmware"), "kind");
  const Json* tpm_enabled = member(object_member(config, "tpm"), "enabled");
  tiles.push_back({"fw", "Firmware",
                   firmware == "uefi" ? "UEFI" : firmware == "uefi-secure" ? "UEFI with Secure Boot" : "BIOS",
                   tpm_enabled && tpm_enabled->is_boolean() && tpm_enabled->get<bool>() ? "TPM on" : "", false, {}});

  const Json& disks = array_member(config, "disks");
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const std::string file = text_member(disks[i], "file");
    std::string value = new_vm::file_name_part(file);
    if (value.empty()) value = file;
    std::vector<std::string> parts;
    const std::string bus = bus_display_name(optional_text(disks[i], "bus"));
    const std::string format = text_member(disks[i], "format");
    if (!bus.empty()) parts.push_back(bus);
    if (!format.empty()) parts.push_back(format);
    tiles.push_back({"disk" + std::to_string(i), "Disk " + std::to_string(i + 1), value, join(parts, " · "), false, {}});
  }

  const Json& cdroms = array_member(config, "cdroms");
  for (std::size_t i = 0; i < cdroms.size(); ++i) {
    const std::string file = text_member(cdroms[i], "file");
    tiles.push_back({"cd" + std::to_string(i), "CD-ROM " + std::to_string(i + 1),
                     file.empty() ? std::string("Empty") : new_vm::file_name_part(file),
                     bus_display_name(optional_text(cdroms[i], "bus")), false, {}});
  }

  const Json& nics = array_member(config, "nics");
  for (std::size_t i = 0; i < nics.size(); ++i) {
    std::vector<std::string> forwards;
    for (const Json& forward : array_member(nics[i], "forwards")) {
      std::string addr = text_member(forward, "host_addr");
      if (addr.empty()) addr = "127.0.0.1";
      forwards.push_back(addr + ":" + std::to_string(number_member(forward, "host_port")) + " → " +
                         std::to_string(number_member(forward, "guest_port")));
    }
    tiles.push_back({"nic" + std::to_string(i), nics.size() == 1 ? std::string("Network") : "Network " + std::to_string(i + 1),
                     text_member(nics[i], "model"), "", false, forwards});
  }

  const std::string display = text_member(object_member(config, "display"), "device");
  if (!display.empty()) tiles.push_back({"display", "Display", display, "", true, {}});
  return tiles;
}

std::vector<std::string> extra_lines(const Json& config) {
  std::vector<std::string> lines;
  for (const std::string& device : texts_of(array_member(config, "extra_devices"))) lines.push_back("-device " + device);
  for (const std::string& entry : texts_of(array_member(config, "smbios"))) lines.push_back("-smbios " + entry);
  return lines;
}

std::vector<std::string> string_list(const Json& reply, const char* key) { return texts_of(array_member(reply, key)); }

std::string unrecognised_heading(std::size_t count) {
  return count == 1 ? std::string("1 argument not recognised") : std::to_string(count) + " arguments not recognised";
}

std::string bulleted(const std::vector<std::string>& notes) {
  std::string body;
  for (const std::string& note : notes) body += (body.empty() ? "• " : "\n• ") + note;
  return body;
}

Json command_request(std::string_view name, const std::string& command_line, std::string_view working_dir) {
  const std::string_view trimmed_name = trim_white_space(name);
  Json body = {{"name", trimmed_name.empty() ? std::string("imported") : std::string(trimmed_name)},
               {"command_line", command_line}};
  const std::string_view dir = trim_white_space(working_dir);
  if (!dir.empty()) body["working_dir"] = std::string(dir);
  return body;
}

Json save_body(const Json& config, const std::string& program, std::string_view typed_name) {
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
  return {c.extra_args, c.extra_devices, c.open_forwards, c.shared_folders, c.outside_files};
}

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

FolderReview folder_review(const Json& reply) {
  FolderReview review;
  review.name = text_member(reply, "name");
  review.notes = string_list(reply, "notes");
  review.extras.extra_args = string_list(reply, "extra_args");
  review.extras.extra_devices = string_list(reply, "extra_devices");
  review.extras.open_forwards = string_list(reply, "open_forwards");
  review.extras.shared_folders = string_list(reply, "shared_folders");
  return review;
}

bool review_is_empty(const FolderReview& review) {
  return review.notes.empty() && review.extras.extra_args.empty() && review.extras.extra_devices.empty() &&
         review.extras.open_forwards.empty();
}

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
  const Json* id = member(reply, "id");
  if (id && id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> renamed_notice(const std::string& asked, const Json& reply) {
  const Json* name = member(reply, "name");
  if (!name || !name->is_string() || name->get<std::string>().empty() || name->get<std::string>() == asked)
    return std::nullopt;
  return std::make_pair("Imported as " + name->get<std::string>(), "There's already a virtual machine called " + asked + ".");
}

std::string folder_import_failure_body(const Job& job) {
  return as_sentence(job.message && !job.message->empty() ? *job.message : "The import stopped without saying why");
}

std::string importing_caption(std::string_view path) { return "Importing " + new_vm::file_name_part(path); }

}  // namespace cv::import
