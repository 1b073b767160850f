// Reading an image from outside the library: the header of a plain qcow2 file read
// directly must tell what `qemu-img info` tells (format, sizes, the file it depends
// on), and every image it doesn't fully understand is left to qemu-img.

#include "create/outside_image.hpp"

#include "daemon/engine_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace cvd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// What qemu-img says about the file, through the same reader the engine uses for it.
OutsideImage from_qemu_img(const fs::path& file) {
  const fs::path out = file.string() + ".info.json";
  const std::string line = "qemu-img info --output=json -U '" + file.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  return outside_image_from_json(json::parse(cvtest::read_text_file(out)));
}

int qemu_img(const std::string& args) { return std::system(("qemu-img " + args + " > /dev/null").c_str()); }

TEST(OutsideImage, APlainQcow2HeaderTellsWhatQemuImgTells) {
  cvtest::EngineRoot root;
  const fs::path d = root.path;
  struct Case {
    const char* what;
    std::string make;  // qemu-img arguments making the file
    const char* file;
  };
  const Case cases[] = {
      {"version 3, with data", "create -q -f qcow2 " + (d / "v3.qcow2").string() + " 80M", "v3.qcow2"},
      {"version 2", "create -q -f qcow2 -o compat=0.10 " + (d / "v2.qcow2").string() + " 3G", "v2.qcow2"},
      {"a backing file named relative to it",
       "create -q -f qcow2 -F qcow2 -b v3.qcow2 " + (d / "over-relative.qcow2").string(), "over-relative.qcow2"},
      {"a backing file by its full path",
       "create -q -f qcow2 -F qcow2 -b " + (d / "v3.qcow2").string() + " " + (d / "over-full.qcow2").string(),
       "over-full.qcow2"},
      {"extended L2 entries", "create -q -f qcow2 -o extended_l2=on " + (d / "l2.qcow2").string() + " 1G", "l2.qcow2"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(qemu_img(c.make), 0) << c.what;
    if (std::string(c.file) == "v3.qcow2") {
      ASSERT_EQ(std::system(("qemu-io -f qcow2 -c 'write -P 0x11 0 4M' " + (d / c.file).string() + " > /dev/null").c_str()), 0);
    }
    const fs::path file = d / c.file;
    const auto direct = read_plain_qcow2(file.string());
    ASSERT_TRUE(direct) << c.what;
    const OutsideImage q = from_qemu_img(file);
    EXPECT_EQ(direct->format, q.format) << c.what;
    EXPECT_EQ(direct->virtual_size, q.virtual_size) << c.what;
    EXPECT_EQ(direct->actual_size, q.actual_size) << c.what;
    EXPECT_EQ(direct->depends_on, q.depends_on) << c.what;
  }
}

TEST(OutsideImage, ImagesTheHeaderDoesNotFullyDescribeAreLeftToQemuImg) {
  cvtest::EngineRoot root;
  const fs::path d = root.path;
  const fs::path data_file = d / "external.qcow2", raw = d / "disk.img", vmdk = d / "disk.vmdk",
                 encrypted = d / "secret.qcow2", missing = d / "none.qcow2";
  ASSERT_EQ(qemu_img("create -q -f qcow2 -o data_file=" + (d / "data.raw").string() + " " + data_file.string() + " 64M"), 0);
  ASSERT_EQ(qemu_img("create -q -f raw " + raw.string() + " 64M"), 0);
  ASSERT_EQ(qemu_img("create -q -f vmdk " + vmdk.string() + " 64M"), 0);
  // An encrypted qcow2 as its header says (crypt_method 2, LUKS, at byte 32). qemu-img's own
  // LUKS creation times its key derivation by the processor and fails on a loaded machine.
  ASSERT_EQ(qemu_img("create -q -f qcow2 " + encrypted.string() + " 64M"), 0);
  {
    std::fstream header(encrypted, std::ios::in | std::ios::out | std::ios::binary);
    header.seekp(32);
    header.write("\0\0\0\2", 4);
    ASSERT_TRUE(header.good());
  }
  for (const fs::path& f : {data_file, raw, vmdk, encrypted, missing})
    EXPECT_FALSE(read_plain_qcow2(f.string())) << f;
  // And through the engine's reader, qemu-img still says what each depends on.
  auto external = read_outside_image(data_file.string());
  ASSERT_TRUE(external.ok()) << external.error();
  EXPECT_EQ(external.value().depends_on, (d / "data.raw").string());
  auto plain_raw = read_outside_image(raw.string());
  ASSERT_TRUE(plain_raw.ok()) << plain_raw.error();
  EXPECT_EQ(plain_raw.value().format, "raw");
}

}  // namespace
}  // namespace cvd
