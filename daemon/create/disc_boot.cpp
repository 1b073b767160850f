#include "create/disc_boot.hpp"

#include "core/outside_file.hpp"

#include <array>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

namespace {

constexpr std::uint64_t kSector = 2048;
constexpr std::uint64_t kFirstDescriptor = 16;
constexpr int kMostDescriptors = 64;         // a real disc has a handful before its terminator
constexpr std::uint64_t kMostCatalogueSectors = 16;  // 1024 entries
constexpr std::size_t kEntry = 32;

constexpr unsigned char kBootable = 0x88;
constexpr unsigned char kPlatformPc = 0x00;
constexpr unsigned char kPlatformEfi = 0xEF;

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

bool is_descriptor(const unsigned char* d) { return std::memcmp(d + 1, "CD001", 5) == 0; }

// The boot record's catalogue sector, when a descriptor before the terminator is one.
std::optional<std::uint32_t> catalogue_sector(const DiscReader& read) {
  // The boot record's system identifier begins with these words; the rest of its
  // 32 bytes is the format's fixed wording and NUL padding.
  static const char kSystem[] = "EL TORITO ";
  std::array<unsigned char, kSector> d{};
  for (int n = 0; n < kMostDescriptors; ++n) {
    if (!read((kFirstDescriptor + n) * kSector, d.size(), d.data()) || !is_descriptor(d.data())) return std::nullopt;
    if (d[0] == 255) return std::nullopt;  // the set terminator
    if (d[0] != 0) continue;
    if (std::memcmp(d.data() + 7, kSystem, sizeof kSystem - 1) == 0) return le32(d.data() + 0x47);
  }
  return std::nullopt;
}

bool valid_validation_entry(const unsigned char* e) {
  if (e[0] != 0x01 || e[30] != 0x55 || e[31] != 0xAA) return false;
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < kEntry; i += 2) sum = std::uint16_t(sum + le16(e + i));
  return sum == 0;
}

void count_entry(DiscBoot& boot, unsigned char platform, const unsigned char* entry) {
  if (entry[0] != kBootable) return;
  if (platform == kPlatformPc) boot.bios = true;
  if (platform == kPlatformEfi) boot.uefi = true;
}

// Walks the catalogue: validation entry, default entry, then section headers
// (0x90 more follow, 0x91 the last) each with its entries and their extensions.
DiscBoot read_catalogue(const DiscReader& read, std::uint32_t sector) {
  DiscBoot boot;
  std::array<unsigned char, kSector> block{};
  std::uint64_t loaded = UINT64_MAX;
  // The entry at `index`, or null past what can be read.
  auto entry = [&](std::size_t index) -> const unsigned char* {
    const std::uint64_t s = index * kEntry / kSector;
    if (s >= kMostCatalogueSectors) return nullptr;
    if (s != loaded) {
      if (!read((std::uint64_t(sector) + s) * kSector, block.size(), block.data())) return nullptr;
      loaded = s;
    }
    return block.data() + index * kEntry % kSector;
  };
  const unsigned char* validation = entry(0);
  if (!validation || !valid_validation_entry(validation)) return boot;
  const unsigned char default_platform = validation[1];
  const unsigned char* initial = entry(1);
  if (!initial) return boot;
  boot.catalogue = true;
  count_entry(boot, default_platform, initial);

  std::size_t index = 2;
  for (;;) {
    const unsigned char* header = entry(index++);
    if (!header || (header[0] != 0x90 && header[0] != 0x91)) break;
    const bool last = header[0] == 0x91;
    const unsigned char platform = header[1];
    const std::uint16_t count = le16(header + 2);
    for (std::uint16_t k = 0; k < count; ++k) {
      const unsigned char* e = entry(index++);
      if (!e) return boot;
      count_entry(boot, platform, e);
      // Extensions belong to the entry before them and are not counted.
      while (const unsigned char* x = entry(index)) {
        if (x[0] != 0x44) break;
        ++index;
      }
    }
    if (last) break;
  }
  return boot;
}

}  // namespace

std::optional<DiscBoot> read_disc_boot(const DiscReader& read) {
  std::array<unsigned char, kSector> first{};
  if (!read(kFirstDescriptor * kSector, first.size(), first.data()) || !is_descriptor(first.data())) return std::nullopt;
  auto sector = catalogue_sector(read);
  if (!sector) return DiscBoot{};
  return read_catalogue(read, *sector);
}

std::optional<DiscBoot> read_disc_boot_file(const std::string& path) {
  auto file = OutsideFile::open(path);
  if (!file.ok()) return std::nullopt;
  return read_disc_boot([fd = file.value().fd()](std::uint64_t offset, std::size_t size, unsigned char* out) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
}

}  // namespace cvd
