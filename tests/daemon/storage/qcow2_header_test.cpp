// The snapshot table read straight from a qcow2 file agrees with qemu-img.

#include "storage/qcow2_header.hpp"
#include "storage_fixture.hpp"

namespace cvtest {
namespace {

class Qcow2Header : public StorageTest {};

TEST_F(Qcow2Header, SnapshotTableMatchesQemuImg) {
  fs::path disk = root.path / "d.qcow2";
  make_qcow2(disk, "3G");
  const std::string long_name(255, 'n');  // the most qcow2 keeps
  for (const std::string& tag : {std::string("first"), std::string("with space"), long_name, std::string("-dash")})
    qemu_img({"snapshot", "-c", tag, disk.string()});
  auto direct = cvd::read_qcow2(disk.string());
  ASSERT_TRUE(direct.ok()) << direct.error();
  auto info = cvd::image_info(disk.string());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(direct.value().virtual_size, std::int64_t{3} << 30);
  ASSERT_EQ(direct.value().snapshots.size(), info.value().snapshots.size());
  for (std::size_t i = 0; i < info.value().snapshots.size(); ++i) {
    EXPECT_EQ(direct.value().snapshots[i].tag, info.value().snapshots[i].tag);
    EXPECT_EQ(direct.value().snapshots[i].date_sec, info.value().snapshots[i].date_sec);
    EXPECT_EQ(direct.value().snapshots[i].vm_size, info.value().snapshots[i].vm_size);
  }
  EXPECT_EQ(direct.value().snapshots[2].tag, long_name);

  // Not qcow2, or a table cut short: an error, never a guess.
  fs::path raw = root.path / "r.img";
  std::ofstream(raw) << std::string(4096, 'x');
  EXPECT_FALSE(cvd::read_qcow2(raw.string()).ok());
  std::string header = read_text_file(disk).substr(0, 72);
  EXPECT_FALSE(cvd::parse_qcow2(header, std::string(20, '\0')).ok());
}

}  // namespace
}  // namespace cvtest
