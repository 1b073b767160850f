#pragma once
// A create request (POST api/vms and api/vms/preview) turned into the machine it
// makes: one function shared by the preview and the creation, so the preview
// shows what Create makes. Everything it needs to know about this computer comes
// in `CreateHost`, so it runs without files or processes in tests.

#include "engine/result.hpp"
#include "create/disc_boot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cvd {

struct HostFacts;

// Disk sizes in a plan are whole GiB.
inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// What qemu-img says about an image from outside the library.
struct OutsideImage {
  std::string format;
  std::int64_t virtual_size = 0;
  std::int64_t actual_size = 0;
  std::string depends_on;  // its backing file or data file; "" when none
};

struct CreateHost {
  const HostFacts* facts = nullptr;
  std::string machines_dir;  // EnginePaths::machines_dir(): machines go to <machines_dir>/<id>
  // Whether a machine (or one being made) has the id or the lower-cased name.
  std::function<bool(const std::string& id, const std::string& name)> taken;
  // stat(2) of a path from the request: regular file or not (links followed).
  std::function<bool(const std::string& path)> is_regular_file;
  // qemu-img info; an error text when it can't read the image.
  std::function<cv::Result<OutsideImage, std::string>(const std::string& path)> image_info;
  // What firmware can start a disc image; none when it isn't one (or isn't there).
  std::function<std::optional<DiscBoot>(const std::string& path)> disc_boot;
  // The "$6$" hash of a guest password.
  std::function<std::string(const std::string& password)> hash_password;
  std::function<std::string()> new_uuid;
  std::function<std::string()> now_iso;
};

struct CreateError {
  std::string message;
  std::string field;  // the request member it is about
};

// The disk the machine gets.
struct DiskPlan {
  enum class Kind { None, New, Copy, InPlace } kind = Kind::None;
  std::string source;         // Copy, InPlace: the image
  std::string source_format;  // as qemu-img read it
  std::int64_t source_bytes = 0;   // its allocated size (the copy's progress)
  std::int64_t source_virtual = 0;
  std::int64_t size_gib = 0;  // New: the size; Copy: grown to it when larger (0 keeps the image's)
  std::string target;         // New, Copy: in the machine folder
};

struct SeedPlan {
  std::string meta_data, user_data, network_config;
};

struct CreatePlan {
  std::string id;
  std::string folder;
  std::string template_id;
  nlohmann::json config;
  DiskPlan disk;
  std::optional<SeedPlan> seed;
  std::vector<std::string> warnings;
};

cv::Result<CreatePlan, CreateError> plan_creation(const nlohmann::json& request, const CreateHost& host);

}  // namespace cvd
