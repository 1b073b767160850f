/*
 * Builds the relative paths of the engine's API from identifiers and fixed words. The results have
 * no leading slash because they are appended to a base URL that ends in one. The longer paths grow
 * out of vm_path and vm_sub_path, so the identifier is encoded in one place.
 */
#include "engine/client/paths.hpp"

namespace cv {

// Keeps the unreserved URL characters and writes other bytes as %XX: "a/b c" becomes "a%2Fb%20c".
// A "%" becomes "%25", so encoding twice changes the result.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that c >> 4 stays within 0 to 15: 0xC3 gives "%C3", where a negative char would
    // index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string vm_path(std::string_view vm_id) { return "api/vms/" + encode_path_segment(vm_id); }

std::string job_path(std::string_view job_id) { return "api/jobs/" + encode_path_segment(job_id); }

std::string job_cancel_path(std::string_view job_id) { return job_path(job_id) + "/cancel"; }

// `sub` is not encoded, so it can carry slashes of its own, as "problems/" does.
std::string vm_sub_path(std::string_view vm_id, std::string_view sub) {
  std::string p = vm_path(vm_id);
  p += '/';
  p += sub;
  return p;
}

std::string snapshots_path(std::string_view vm_id) { return vm_sub_path(vm_id, "snapshots"); }

std::string snapshot_path(std::string_view vm_id, std::string_view tag) {
  return snapshots_path(vm_id) + "/" + encode_path_segment(tag);
}

std::string power_action_path(std::string_view vm_id, std::string_view action) {
  return vm_sub_path(vm_id, "actions/") + std::string(action);
}

std::string dismiss_problem_path(std::string_view vm_id, std::string_view code) {
  return vm_sub_path(vm_id, "problems/") + encode_path_segment(code) + "/dismiss";
}

std::string disks_path(std::string_view vm_id) { return vm_sub_path(vm_id, "disks"); }

// An unsigned number prints as digits only and needs no encoding: VM "a" and position 2 give
// "api/vms/a/disks/2/resize".
std::string disk_resize_path(std::string_view vm_id, std::uint64_t position) {
  return disks_path(vm_id) + "/" + std::to_string(position) + "/resize";
}

std::string cdrom_media_path(std::string_view vm_id, std::uint64_t position) {
  return vm_sub_path(vm_id, "cdroms/") + std::to_string(position) + "/media";
}

// Both choices are spelled out in the query, so the request does not depend on a default in the
// engine.
std::string vm_delete_path(std::string_view vm_id, bool delete_files) {
  return vm_path(vm_id) + (delete_files ? "?files=delete" : "?files=keep");
}

std::string caps_path(std::string_view install_id) {
  return "api/caps/" + encode_path_segment(install_id);
}

// Encoded like every identifier, so no byte of an install id can change the path.
std::string install_delete_path(std::string_view install_id) {
  return "api/installs/" + encode_path_segment(install_id);
}

std::string console_path(std::string_view vm_id) { return vm_sub_path(vm_id, "vnc"); }

}  // namespace cv
