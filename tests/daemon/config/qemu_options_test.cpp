// QEMU's option syntax, written by the command line builder and read by the
// command-line import: what one side writes, the other reads back unchanged.
#include <gtest/gtest.h>

#include "config/qemu_options.hpp"

namespace cvd {
namespace {

using Parts = std::vector<QemuOptionPart>;

TEST(QemuOptions, ParsesKeysValuesAndDoubledCommas) {
  const struct {
    const char* name;
    const char* text;
    const char* implied;
    Parts parts;
  } cases[] = {
      {"keys and values", "a=1,b=x", "", {{"a", "1", false}, {"b", "x", false}}},
      {"a doubled comma is one in the value", "file=/a,,b,format=raw", "", {{"file", "/a,b", false}, {"format", "raw", false}}},
      {"first bare part takes the implied key", "q35,accel=kvm", "type", {{"type", "q35", true}, {"accel", "kvm", false}}},
      {"bare flags later on", "host,+svm,-x2apic", "model", {{"model", "host", true}, {"+svm", "", true}, {"-x2apic", "", true}}},
      {"no implied key: the bare word is a key", "on", "", {{"on", "", true}}},
      {"an equals sign inside a value", "append=a=b", "", {{"append", "a=b", false}}},
      {"empty value", "path=", "", {{"path", "", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_qemu_options(c.text, c.implied), c.parts) << c.name;
}

TEST(QemuOptions, WhatIsWrittenReadsBack) {
  // Values with the characters the syntax gives a meaning to.
  for (const std::string value : {"plain", "a,b", ",", ",,", "a,,b,", "x=y", "/path with spaces/disk.qcow2", ""}) {
    const std::string text = "file=" + qemu_opt_value(value) + ",format=raw";
    EXPECT_EQ(qemu_option(text, "file"), value) << text;
    EXPECT_EQ(qemu_option(text, "format"), "raw") << text;
    const Parts parts = parse_qemu_options(text, "");
    EXPECT_EQ(join_qemu_options(parts), text);
    EXPECT_EQ(parse_qemu_options(join_qemu_options(parts), ""), parts) << text;
  }
  // Texts as a command line gives them come back as they were.
  for (const char* text : {"q35,accel=kvm,usb=off", "host,+svm,migratable=on", "if=none,id=drv-0,file=/a,,b",
                           "user,id=n0,hostfwd=tcp::2222-:22"}) {
    EXPECT_EQ(join_qemu_options(parse_qemu_options(text, "type")), text);
  }
  EXPECT_EQ(qemu_option("local,path=/a", "missing"), std::nullopt);
  EXPECT_EQ(qemu_option("path", "path"), std::nullopt) << "a bare word is no key=value";
}

}  // namespace
}  // namespace cvd
