/*
 * Checks how firmware descriptor files become a list of UEFI images and how build_argv uses that
 * list. For each test the fixture makes a root with a share and an etc folder, fills them with
 * small JSON files and removes the root afterwards. The tests read both folders through
 * read_firmware_descriptors, then either look at the list and what pick_firmware takes from it, or
 * hand it to build_argv as part of an ArgvHost.
 */
#include "config/firmware_descriptors.hpp"
#include "config/qemu_argv.hpp"

#include <gtest/gtest.h>

#include "support/test_root.hpp"
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace cvd {
namespace {

namespace fs = std::filesystem;

class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = cvtest::make_test_root("firmware");
    // A fatal failure here makes gtest skip the test body, so no test writes below an empty root.
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "share");
    fs::create_directories(root_ / "etc");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The features text is pasted between the brackets as it is, so it must bring its own quotes and
  // commas; an empty one gives an empty list. The NVRAM template is the code path with .vars
  // added.
  void write(const std::string& dir, const std::string& name, const std::string& code, const std::string& features,
             const std::string& arch = "x86_64", const std::string& device = "flash") {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it.
    std::ofstream(root_ / dir / name) << R"({"description":")" + name + R"(","interface-types":["uefi"],
      "mapping":{"device":")" + device + R"(","executable":{"filename":")" + code + R"("},
      "nvram-template":{"filename":")" + code + R"(.vars"}},
      "targets":[{"architecture":")" + arch + R"(","machines":["pc-q35-*"]}],"features":[)" + features + "]}";
  }
  // The order counts: a file in the later folder, etc, replaces one of the same name in share.
  std::vector<std::string> dirs() const { return {(root_ / "share").string(), (root_ / "etc").string()}; }

  fs::path root_;
};

TEST_F(Descriptors, UefiFlashForTheArchOrderedByNameWithOverrides) {
  // The files are written out of name order on purpose, so that the order of the result can come
  // only from their names.
  write("share", "40-plain.json", "/fw/plain.fd", R"("acpi-s3")");
  write("share", "30-secure.json", "/fw/secure.fd", R"("secure-boot","enrolled-keys")");
  write("share", "20-secure-nokeys.json", "/fw/nokeys.fd", R"("secure-boot")");
  write("share", "10-arm.json", "/fw/arm.fd", "", "aarch64");
  write("share", "50-memory.json", "/fw/mem.fd", "", "x86_64", "memory");
  write("share", "60-broken.json", "", "");
  write("etc", "40-plain.json", "/etc-fw/plain.fd", "");  // overrides the same name
  auto all = read_firmware_descriptors(dirs(), "x86_64");
  // Six names are left after the override. The aarch64 one, the one mapped as memory and the one
  // with an empty code path drop out, which leaves 20, 30 and 40.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].code, "/fw/nokeys.fd");
  EXPECT_EQ(all[1].code, "/fw/secure.fd");
  EXPECT_TRUE(all[1].enrolled_keys);
  EXPECT_EQ(all[2].code, "/etc-fw/plain.fd");
  EXPECT_EQ(all[2].nvram_template, "/etc-fw/plain.fd.vars");

  // all[0] has secure-boot too but no enrolled keys, so it is passed over. Without secure boot the
  // choice passes over both secure images and takes the last.
  EXPECT_EQ(pick_firmware(all, true)->code, "/fw/secure.fd");  // enrolled keys first
  EXPECT_EQ(pick_firmware(all, false)->code, "/etc-fw/plain.fd");
  EXPECT_FALSE(pick_firmware({}, false).has_value());
}

// Descriptors are system files read at each start: members of another kind make one
// unusable, never the engine stop; the sound ones around it are still read.
TEST_F(Descriptors, MembersOfAnotherKindSkipTheDescriptor) {
  write("share", "10-good.json", "/fw/good.fd", "");
  const char* damaged[] = {
      R"({"interface-types":["uefi"],"mapping":{"device":7,"executable":{"filename":"/fw/a.fd"}},"targets":[{"architecture":"x86_64"}]})",
      R"({"interface-types":["uefi"],"mapping":{"device":"flash","executable":"/fw/b.fd"},"targets":[{"architecture":"x86_64"}]})",
      R"({"interface-types":["uefi"],"mapping":{"device":"flash","executable":{"filename":5}},"targets":[{"architecture":"x86_64"}]})",
      R"({"interface-types":["uefi"],"mapping":{"device":"flash","executable":{"filename":"/fw/d.fd"}},"targets":[{"architecture":1}]})",
      R"({"interface-types":"uefi","mapping":[],"targets":{}})",
      R"([1,2])",
  };
  // Numbers 20 to 25 sort between 10-good and 30-undescribed, so the reader has to get past the
  // damaged files to reach the last one.
  int n = 20;
  for (const char* text : damaged) std::ofstream(root_ / "share" / (std::to_string(n++) + "-damaged.json")) << text;
  // Only its description is of another kind: it is read without one.
  std::ofstream(root_ / "share" / "30-undescribed.json")
      << R"({"description":3,"interface-types":["uefi"],"mapping":{"device":"flash","executable":{"filename":"/fw/u.fd"},
      "nvram-template":{"filename":4}},"targets":[{"architecture":"x86_64"}],"features":"secure-boot"})";
  const auto all = read_firmware_descriptors(dirs(), "x86_64");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, "/fw/good.fd");
  EXPECT_EQ(all[1].code, "/fw/u.fd");
  EXPECT_EQ(all[1].description, "");
  EXPECT_EQ(all[1].nvram_template, "");
  // Here features is a bare string instead of a list, so the word secure-boot in it sets no flag.
  EXPECT_FALSE(all[1].secure_boot);
}

TEST_F(Descriptors, UefiArgvUsesTheDescriptorAndTheMachinesOwnNvram) {
  write("share", "40-plain.json", "/fw/plain.fd", "");
  write("share", "30-secure.json", "/fw/secure.fd", R"("secure-boot","enrolled-keys")");
  ArgvHost host{"/usr/bin/qemu-system-x86_64", {"tcg"}, false, 0, 0, read_firmware_descriptors(dirs(), "x86_64")};
  auto config = nlohmann::json::parse(R"({"name":"U","uuid":"0b5f1e6a-7a43-4c38-9d55-1c2b3a4d5e6f","memory_mib":64,
      "firmware":{"kind":"uefi-secure"}})");
  ArgvPlan p = build_argv(config, host, {"u", "/vms/u", "/run/u"}, [](const std::string&) { return true; });
  ASSERT_TRUE(p.errors.empty()) << p.errors.front();
  auto has = [&](const std::string& a) { return std::find(p.args.begin(), p.args.end(), a) != p.args.end(); };
  // The secure property lets only code in system management mode write the flash, so it goes
  // together with smm=on. Unit 0 is the shared code image and read-only; unit 1 is the machine's
  // own variable store and stays writable.
  EXPECT_TRUE(has("q35,smm=on"));
  EXPECT_TRUE(has("if=pflash,unit=0,format=raw,readonly=on,file=/fw/secure.fd"));
  EXPECT_TRUE(has("if=pflash,unit=1,format=raw,file=/vms/u/nvram.fd"));
  EXPECT_TRUE(has("driver=cfi.pflash01,property=secure,value=on"));
  // No firmware.vars is set, so the plan names nvram.fd in the machine folder, although the
  // callback says that each file exists.
  EXPECT_EQ(p.nvram_path, "/vms/u/nvram.fd");
  EXPECT_EQ(p.nvram_template, "/fw/secure.fd.vars");

  // The same configuration fails once the host has no descriptors, so the message speaks of the
  // package and not of a setting.
  host.firmware.clear();
  p = build_argv(config, host, {"u", "/vms/u", "/run/u"}, [](const std::string&) { return true; });
  ASSERT_FALSE(p.errors.empty());
  EXPECT_EQ(p.errors.front(), "UEFI needs OVMF, which isn't installed (Debian package ovmf).");
}

}  // namespace
}  // namespace cvd
