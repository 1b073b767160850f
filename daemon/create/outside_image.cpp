#include "create/outside_image.hpp"

#include "core/outside_file.hpp"
#include "storage/qemu_img.hpp"
#include "engine/records/json_members.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

using nlohmann::json;

namespace {

std::uint64_t be(const unsigned char* b, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

std::optional<OutsideImage> read_plain_qcow2(const std::string& path) {
  auto file = OutsideFile::open(path);
  if (!file.ok()) return std::nullopt;
  const int fd = file.value().fd();
  const struct stat& st = file.value().status();
  unsigned char h[104] = {};
  const ssize_t got = ::pread(fd, h, sizeof h, 0);
  std::optional<OutsideImage> out;
  const std::uint64_t version = got >= 72 ? be(h + 4, 4) : 0;
  // Version 3 headers are at least 104 bytes; feature bits past dirty, compression
  // type and extended L2 (an external data file, corruption, anything newer), and
  // encryption, are qemu-img's to describe.
  const bool plain = std::memcmp(h, "QFI\xfb", 4) == 0 && (version == 2 || (version == 3 && got == 104)) &&
                     be(h + 32, 4) == 0 && (version == 2 || (be(h + 72, 8) & ~std::uint64_t{0x19}) == 0);
  if (plain) {
    OutsideImage img;
    img.format = "qcow2";
    img.virtual_size = static_cast<std::int64_t>(be(h + 24, 8));
    img.actual_size = static_cast<std::int64_t>(st.st_blocks) * 512;
    const std::uint64_t backing_at = be(h + 8, 8);
    const std::uint64_t backing_len = be(h + 16, 4);
    bool ok = true;
    if (backing_at != 0) {
      // As qemu-img names it: relative to the image's folder.
      std::string name(std::min<std::uint64_t>(backing_len, 1023), '\0');
      ok = !name.empty() &&
           ::pread(fd, name.data(), name.size(), static_cast<off_t>(backing_at)) == static_cast<ssize_t>(name.size());
      if (ok && name.front() != '/' && name.find(':') == std::string::npos) {
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) name = path.substr(0, slash + 1) + name;
      }
      img.depends_on = name;
    }
    if (ok) out = std::move(img);
  }
  return out;
}

OutsideImage outside_image_from_json(const json& info) {
  OutsideImage out;
  out.format = cv::json_text_or_empty(info, "format");
  out.virtual_size = cv::json_integer_member(info, "virtual-size");
  out.actual_size = cv::json_integer_member(info, "actual-size");
  if (auto backing = cv::json_text(info, "backing-filename"))
    out.depends_on = cv::json_text(info, "full-backing-filename").value_or(*backing);
  const json& data = cv::json_object_member(cv::json_object_member(info, "format-specific"), "data");
  if (out.depends_on.empty()) out.depends_on = cv::json_text_or_empty(data, "data-file");
  // A VMDK descriptor names its extents, which may be any file.
  if (out.depends_on.empty()) {
    const std::string self = cv::json_text_or_empty(info, "filename");
    for (const auto& e : cv::json_array_member(data, "extents")) {
      std::string file = cv::json_text_or_empty(e, "filename");
      if (!file.empty() && file != self) {
        out.depends_on = file;
        break;
      }
    }
  }
  return out;
}

cv::Result<OutsideImage, std::string> read_outside_image(const std::string& path) {
  // Most images are plain qcow2: their header says all that is needed, without the
  // time it takes to start qemu-img.
  if (auto plain = read_plain_qcow2(path)) return std::move(*plain);
  auto info = qemu_img_info(path);
  if (!info.ok()) return cv::make_error(info.error());
  OutsideImage out = outside_image_from_json(info.value());
  if (out.format.empty()) return cv::make_error(std::string("qemu-img doesn't know its format."));
  return out;
}

}  // namespace cvd
