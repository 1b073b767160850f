/*
 * Packs the seed files of a folder into a small ISO image that cloud-init can read as a disk.
 * Files are read with checks on type and size, handed to libisofs as memory streams, and the
 * finished image is drained into a string before it is written beside them. Image building is
 * serialised by one mutex. Failures come back as text, while an absent seed file is simply left
 * out.
 */
#include "vm/seed_iso.hpp"

#include "core/atomic_file.hpp"

// Without libburn the header defines struct burn_source itself.
#define LIBISOFS_WITHOUT_LIBBURN
#include <libisofs/libisofs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

namespace {

constexpr std::size_t kSeedFileLimit = 1024 * 1024;

// libisofs keeps global state: initialised once, its messages kept off stderr.
bool isofs_ready() {
  // A function-local static runs its initialiser once, even with several threads; a failed start
  // is remembered, so later calls fail too.
  static const bool ready = [] {
    if (iso_init() < 0) return false;
    char none[] = "NEVER";
    iso_set_msgs_severities(none, none, const_cast<char*>(""));
    return true;
  }();
  return ready;
}

struct ImageRef {
  void operator()(IsoImage* i) const { iso_image_unref(i); }
};
struct OptsRef {
  void operator()(IsoWriteOpts* o) const { iso_write_opts_free(o); }
};
// Two steps: free_data releases what the source holds, and the struct itself, allocated with
// malloc by libisofs, is freed after it.
struct SourceRef {
  void operator()(burn_source* s) const {
    s->free_data(s);
    std::free(s);
  }
};

std::string iso_error(const char* what, int code) { return std::string(what) + " (libisofs " + std::to_string(code) + ")"; }

}  // namespace

cv::Result<std::string, std::string> build_seed_iso(const std::vector<std::pair<std::string, std::string>>& files) {
  static std::mutex mu;  // libisofs' image writer isn't known to be reentrant
  // Held until the function returns, so it covers the reading of the image as well as its setup.
  std::lock_guard l(mu);
  if (!isofs_ready()) return cv::make_error(std::string("libisofs didn't start"));
  IsoImage* raw_image = nullptr;
  if (int rc = iso_image_new("cidata", &raw_image); rc < 0) return cv::make_error(iso_error("no image", rc));
  std::unique_ptr<IsoImage, ImageRef> image(raw_image);
  // cloud-init's NoCloud source finds the seed disk by this label.
  iso_image_set_volume_id(image.get(), "cidata");
  // Borrowed from the image, so it isn't released here.
  IsoDir* root = iso_image_get_root(image.get());
  for (const auto& [name, content] : files) {
    // Allocated with malloc because the stream takes the buffer over and releases it with free().
    // At least one byte is asked for, since malloc(0) may return null, which would look like
    // running out of memory.
    auto* buf = static_cast<unsigned char*>(std::malloc(content.empty() ? 1 : content.size()));
    if (!buf) return cv::make_error(std::string("out of memory"));
    std::memcpy(buf, content.data(), content.size());
    IsoStream* stream = nullptr;
    if (int rc = iso_memory_stream_new(buf, content.size(), &stream); rc < 0) {
      // Without a stream nobody else owns the buffer yet.
      std::free(buf);
      return cv::make_error(iso_error("no stream", rc));
    }
    IsoFile* file = nullptr;
    if (int rc = iso_image_add_new_file(image.get(), root, name.c_str(), stream, &file); rc < 0) {
      // The stream owns the buffer by now, so dropping the stream frees both. When adding
      // succeeds, the file node takes the stream over.
      iso_stream_unref(stream);
      return cv::make_error(iso_error("couldn't add a file", rc));
    }
    iso_node_set_permissions(reinterpret_cast<IsoNode*>(file), 0444);
  }
  IsoWriteOpts* raw_opts = nullptr;
  if (int rc = iso_write_opts_new(&raw_opts, 0); rc < 0) return cv::make_error(iso_error("no options", rc));
  std::unique_ptr<IsoWriteOpts, OptsRef> opts(raw_opts);
  // Level 1 allows only 8.3 names, too short for "meta-data"; the full names are carried by the
  // Joliet and Rock Ridge entries.
  iso_write_opts_set_iso_level(opts.get(), 1);
  iso_write_opts_set_joliet(opts.get(), 1);
  iso_write_opts_set_rockridge(opts.get(), 1);
  iso_write_opts_set_always_gmt(opts.get(), 1);
  // Joliet names exactly as given: "user-data", not "user-data.;1".
  iso_write_opts_set_omit_version_numbers(opts.get(), 2);
  iso_write_opts_set_no_force_dots(opts.get(), 2);
  burn_source* raw_source = nullptr;
  if (int rc = iso_image_create_burn_source(image.get(), opts.get(), &raw_source); rc < 0)
    return cv::make_error(iso_error("couldn't write the image", rc));
  // Declared last of the three owners, so it is released before the options and the image.
  std::unique_ptr<burn_source, SourceRef> source(raw_source);
  std::string out;
  unsigned char block[2048];
  for (;;) {
    int n = source->read_xt(source.get(), block, sizeof block);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(n));
  }
  // An ISO image starts with 16 unused sectors of 2048 bytes, 32768 in all, followed by its first
  // volume descriptor; anything shorter than 34816 bytes can't be one.
  if (out.size() < 32768 + 2048) return cv::make_error(std::string("the image came out empty"));
  return out;
}

std::optional<std::string> read_seed_file(const std::string& path, std::string* error) {
  // O_NONBLOCK: a FIFO put in the folder is refused below, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file leaves `error` as it was, so callers pass an empty string and look at it to
    // tell absent from unreadable. A symlink is refused by O_NOFOLLOW and does set it.
    if (errno != ENOENT) *error = "Couldn't read " + path + ": " + std::strerror(errno) + ".";
    return std::nullopt;
  }
  struct stat st{};
  // Asks about the open descriptor, not the path, so the answer is for the very file that is read
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kSeedFileLimit) {
    ::close(fd);
    *error = path + " isn't a seed file Corrivan reads (a regular file of at most 1 MiB).";
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() <= kSeedFileLimit) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) {
    *error = "Couldn't read " + path + ".";
    return std::nullopt;
  }
  return out;
}

cv::Result<cv::Unit, std::string> write_seed_iso(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : kSeedFiles) {
    std::string error;
    auto content = read_seed_file(dir + "/" + name, &error);
    // Checked before `content`, which is empty in both cases.
    if (!error.empty()) return cv::make_error(error);
    if (content) files.emplace_back(name, std::move(*content));
  }
  auto image = build_seed_iso(files);
  // Returns before the write, so a failed build leaves an earlier seed.iso in place.
  if (!image.ok()) return cv::make_error("Couldn't make the cloud-init seed: " + image.error() + ".");
  return write_file_atomically(dir + "/seed.iso", image.value(), 0600);
}

}  // namespace cvd
