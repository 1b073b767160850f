// Which firmware can start a disc image, read from its El Torito boot
// catalogue: real ISOs made by genisoimage, and damaged copies of them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "daemon/engine_fixture.hpp"
#include "create/disc_boot.hpp"

namespace cvtest {
namespace {

using cvd::DiscBoot;

class DiscBootTest : public ::testing::Test {
 protected:
  // An ISO of a folder with a 2 KiB BIOS image and a 64 KiB EFI image, made
  // with genisoimage's arguments `boot`.
  fs::path make_iso(const std::string& name, const std::string& boot) {
    const fs::path files = root.path / "files";
    if (!fs::exists(files)) {
      fs::create_directories(files);
      std::ofstream(files / "boot.img", std::ios::binary) << std::string(2048, '\0');
      std::ofstream(files / "efi.img", std::ios::binary) << std::string(65536, '\0');
    }
    const fs::path iso = root.path / name;
    const std::string line =
        "genisoimage -quiet -o '" + iso.string() + "' " + boot + " '" + files.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return iso;
  }
  EngineRoot root;
};

std::string describe(const std::optional<DiscBoot>& b) {
  if (!b) return "not ISO 9660";
  return std::string(b->catalogue ? "catalogue" : "no catalogue") + (b->bios ? " bios" : "") + (b->uefi ? " uefi" : "");
}

TEST_F(DiscBootTest, ReadsWhichFirmwareTheCatalogueStarts) {
  const std::string bios = "-b boot.img -c boot.cat -no-emul-boot -boot-load-size 4";
  const struct {
    const char* name;
    std::string args;
    const char* expected;
  } cases[] = {
      {"bios.iso", bios, "catalogue bios"},
      // The EFI image in a section after the default entry.
      {"both.iso", bios + " -eltorito-alt-boot -e efi.img -no-emul-boot", "catalogue bios uefi"},
      // The EFI image as the default entry: the validation entry names the platform.
      {"efi.iso", "-e efi.img -c boot.cat -no-emul-boot", "catalogue uefi"},
      {"data.iso", "", "no catalogue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(cvd::read_disc_boot_file(make_iso(c.name, c.args).string())), c.expected);
  }
  // Not a disc image at all, and no file.
  std::ofstream(root.path / "disk.img", std::ios::binary) << std::string(64 * 1024, 'x');
  EXPECT_EQ(describe(cvd::read_disc_boot_file((root.path / "disk.img").string())), "not ISO 9660");
  EXPECT_EQ(describe(cvd::read_disc_boot_file((root.path / "missing.iso").string())), "not ISO 9660");
  EXPECT_EQ(describe(cvd::read_disc_boot_file(root.path.string())), "not ISO 9660") << "a folder";
}

// Any bytes are safe: cut short anywhere, or with the catalogue's pointer,
// counts and markers changed, the reader ends and claims no boot image the
// bytes don't hold. (Random bytes are the fuzz target's.)
TEST_F(DiscBootTest, DamagedImagesEndTheWalkSafely) {
  const fs::path iso = make_iso(
      "both.iso", "-b boot.img -c boot.cat -no-emul-boot -boot-load-size 4 -eltorito-alt-boot -e efi.img -no-emul-boot");
  const std::string bytes = read_text_file(iso);
  ASSERT_GT(bytes.size(), 40u * 2048);
  std::uint32_t catalogue = 0;
  std::memcpy(&catalogue, bytes.data() + 17 * 2048 + 0x47, 4);
  ASSERT_GT(catalogue, 17u);
  ASSERT_LT(catalogue, 40u);
  const std::size_t at = std::size_t{catalogue} * 2048;
  auto over = [](const std::string& image) {
    return cvd::read_disc_boot([&image](std::uint64_t offset, std::size_t size, unsigned char* out) {
      if (offset > image.size() || size > image.size() - offset) return false;
      std::memcpy(out, image.data() + offset, size);
      return true;
    });
  };
  EXPECT_EQ(describe(over(bytes)), "catalogue bios uefi") << "the reader over memory reads as the file";

  for (std::size_t cut = 0; cut <= at + 2048; cut += 2048) {
    SCOPED_TRACE(cut);
    const std::string expected = cut <= 16 * 2048 ? "not ISO 9660" : cut <= at ? "no catalogue" : "catalogue bios uefi";
    EXPECT_EQ(describe(over(bytes.substr(0, cut))), expected);
  }

  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* expected;
  } cases[] = {
      {"catalogue at sector 0", [](std::string& b) { std::memset(b.data() + 17 * 2048 + 0x47, 0, 4); }, "no catalogue"},
      {"catalogue past the end", [](std::string& b) { std::memset(b.data() + 17 * 2048 + 0x47, 0xFF, 4); },
       "no catalogue"},
      {"catalogue at the boot record", [](std::string& b) { b[17 * 2048 + 0x47] = 17; }, "no catalogue"},
      {"a wrong checksum", [at](std::string& b) { b[at + 4] ^= 1; }, "no catalogue"},
      {"no boot record identifier", [](std::string& b) { b[17 * 2048 + 7] = 'X'; }, "no catalogue"},
      // The EFI section: its header is the third entry, its entry the fourth.
      {"65535 entries in the last section", [at](std::string& b) { b[at + 64 + 2] = b[at + 64 + 3] = '\xFF'; },
       "catalogue bios uefi"},
      {"more sections said to follow, none there", [at](std::string& b) { b[at + 64] = '\x90'; }, "catalogue bios uefi"},
      {"the EFI entry not bootable", [at](std::string& b) { b[at + 96] = 0; }, "catalogue bios"},
      {"the EFI section for another platform", [at](std::string& b) { b[at + 65] = 2; }, "catalogue bios"},
      {"an unknown header", [at](std::string& b) { b[at + 64] = 0x42; }, "catalogue bios"},
  };
  for (const auto& c : cases) {
    std::string damaged = bytes;
    c.damage(damaged);
    EXPECT_EQ(describe(over(damaged)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace cvtest
