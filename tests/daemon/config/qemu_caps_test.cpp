// The capability listings and qemu-img's progress, from short captured texts.

#include "config/qemu_caps.hpp"
#include "storage/qemu_img.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cvd {
namespace {

using nlohmann::json;

// A listing line becomes one object: the first word is the name and the rest the description, and
// the heading gives no entry. A trailing "(alias of ...)" or "(default)" leaves the description
// for a key of its own. Whole objects are compared, so an unexpected key, such as a false default,
// fails as well.
TEST(QemuCaps, MachineListing) {
  json m = parse_machine_help(
      "Supported machines are:\n"
      "microvm              microvm (i386)\n"
      "pc                   Standard PC (i440FX + PIIX, 1996) (alias of pc-i440fx-7.2)\n"
      "pc-i440fx-7.2        Standard PC (i440FX + PIIX, 1996) (default)\n"
      "none                 empty machine\n");
  ASSERT_EQ(m.size(), 4u);
  // Brackets alone don't mark a note: "(i386)" stays in the description, as "(i440FX + PIIX,
  // 1996)" does below.
  EXPECT_EQ(m[0], json({{"name", "microvm"}, {"desc", "microvm (i386)"}}));
  EXPECT_EQ(m[1], json({{"name", "pc"}, {"desc", "Standard PC (i440FX + PIIX, 1996)"}, {"alias_of", "pc-i440fx-7.2"}}));
  EXPECT_EQ(m[2], json({{"name", "pc-i440fx-7.2"}, {"desc", "Standard PC (i440FX + PIIX, 1996)"}, {"default", true}}));
}

TEST(QemuCaps, CpuListingStopsAtTheFlags) {
  json c = parse_cpu_help(
      "Available CPUs:\n"
      "x86 486                   (alias configured by machine type)\n"
      "x86 486-v1                \n"
      "x86 Broadwell-IBRS        (alias of Broadwell-v3)\n"
      "x86 max                   Enables all features supported by the accelerator in the current host\n"
      "\n"
      "Recognized CPUID flags:\n"
      "  3dnow 3dnowext 3dnowprefetch abm ace2\n");
  // Four, because the heading, the blank line and the flag list after it add no entries.
  ASSERT_EQ(c.size(), 4u);
  // Only padding follows this name, so the description is an empty string, not a missing key.
  EXPECT_EQ(c[1], json({{"name", "486-v1"}, {"desc", ""}}));
  EXPECT_EQ(c[2], json({{"name", "Broadwell-IBRS"}, {"desc", ""}, {"alias_of", "Broadwell-v3"}}));
  EXPECT_EQ(c[3]["name"], "max");
}

TEST(QemuCaps, DeviceCategoriesAndUsbHostControllers) {
  json d = parse_device_help(
      "Controller/Bridge/Hub devices:\n"
      "name \"pci-bridge\", bus PCI, desc \"Standard PCI Bridge\"\n"
      "\n"
      "USB devices:\n"
      "name \"qemu-xhci\", bus PCI\n"
      "name \"usb-tablet\", bus usb-bus\n"
      "\n"
      "Network devices:\n"
      "name \"e1000\", bus PCI, alias \"e1000-82540em\", desc \"Intel Gigabit Ethernet\"\n");
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], json({{"name", "pci-bridge"}, {"category", "controller"}, {"bus", "PCI"}, {"desc", "Standard PCI Bridge"}}));
  // A device line without desc gets no desc key, unlike the CPU entries above.
  EXPECT_EQ(d[1], json({{"name", "qemu-xhci"}, {"category", "usb"}, {"bus", "PCI"}}));
  // Both lines stand under "USB devices:", yet the controller on the PCI bus is "usb" and the
  // tablet on usb-bus is "usb-device".
  EXPECT_EQ(d[2]["category"], "usb-device");
  EXPECT_EQ(d[3], json({{"name", "e1000"}, {"category", "network"}, {"bus", "PCI"}, {"desc", "Intel Gigabit Ethernet"}}));
}

TEST(QemuCaps, DisplaysAndNames) {
  json displays = parse_display_help("Available display backend types:\nnone\negl-headless\ncurses\n");
  EXPECT_EQ(displays, json({"none", "egl-headless", "curses"}));
  // Machines come as objects with a name, displays as plain strings. A string where the device
  // list belongs gives an empty set, not an exception.
  ArgvCaps names = caps_names({{"machines", {{{"name", "q35"}}}}, {"displays", displays}, {"devices", "junk"}});
  EXPECT_EQ(names.machines, std::set<std::string>{"q35"});
  EXPECT_EQ(names.displays.size(), 3u);
  EXPECT_TRUE(names.devices.empty());
}

TEST(QemuImg, ProgressFromSplitOutput) {
  // The last complete report wins: 0.00 is passed over and 12.50 of 100 gives 0.125.
  EXPECT_EQ(parse_progress("    (0.00/100%)\r    (12.50/100%)\r"), 0.125);
  EXPECT_EQ(parse_progress("(100.00/100%)\r"), 1.0);
  // A read that ends inside a report gives no value, so a cut number is never taken for progress.
  EXPECT_EQ(parse_progress("    (45.0"), std::nullopt);
  EXPECT_EQ(parse_progress("garbage/100%)"), std::nullopt);
}

}  // namespace
}  // namespace cvd
