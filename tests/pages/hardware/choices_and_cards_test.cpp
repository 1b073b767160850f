// The option lists built from capabilities and host facts, the devices
// summary's cards, and the command-line preview's lines.
#include <gtest/gtest.h>

#include "engine/records/vm_summary.hpp"
#include "pages/hardware/device_cards.hpp"
#include "pages/hardware/hardware_choices.hpp"
#include "pages/hardware/preview_lines.hpp"

namespace {

using cv::ChoiceOptions;
using cv::Json;

// Order is kept, so the tests built on this check the order of the choices as well as their texts.
// The second of each pair is the text shown, the first the value that `values` collects.
std::vector<std::string> labels(const ChoiceOptions& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.second);
  return out;
}
std::vector<std::string> values(const ChoiceOptions& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.first);
  return out;
}

// The inner braces hold a text key and a value, so `Json` reads the outer braces as an object with
// one member, not as an array.
Json caps_with_devices(const char* devices) {
  return Json{{"devices", Json::parse(devices)}};
}

TEST(ChoiceLists, GraphicsCardsMarkWhatThisQemuLacks) {
  // QXL is the one device-backed card left out of this list, so it alone gets the suffix, and it
  // keeps its place between VMware SVGA and ramfb. "None (headless)" needs no device and stays
  // unmarked.
  const Json all_but_qxl = caps_with_devices(
      R"([{"name":"VGA"},{"name":"virtio-vga"},{"name":"virtio-gpu-pci"},{"name":"vmware-svga"},{"name":"ramfb"},{"name":"cirrus-vga"}])");
  EXPECT_EQ(labels(cv::graphics_card_options(all_but_qxl)),
            (std::vector<std::string>{"Standard VGA", "VirtIO VGA", "VirtIO GPU", "VMware SVGA",
                                      "QXL (not in this QEMU)", "ramfb", "Cirrus", "None (headless)"}));
  // Absent capabilities and an empty device list both count as unknown, so the plain labels come
  // back. Reading the empty list literally would mark all seven cards as lacking.
  for (const Json& caps : {Json(), caps_with_devices("[]")})
    EXPECT_EQ(labels(cv::graphics_card_options(caps)), labels(cv::kGraphicsCardChoices));
  // With three devices reported the marking applies again. Positions in the list don't move: index
  // 3 is still VMware SVGA, now marked, and index 7 is still the headless entry.
  const auto three = labels(cv::graphics_card_options(
      caps_with_devices(R"([{"name":"VGA"},{"name":"virtio-vga"},{"name":"virtio-gpu-pci"}])")));
  EXPECT_EQ(three[3], "VMware SVGA (not in this QEMU)");
  EXPECT_EQ(three[7], "None (headless)");
}

TEST(ChoiceLists, WindowOfItsOwnLeavesOutConsoleBackEnds) {
  // Of the six back ends, vnc, egl-headless, none and dbus open no window of their own and are
  // left out. The first choice stands for no window and carries the empty value.
  const Json caps{{"displays", {"vnc", "gtk", "sdl", "egl-headless", "none", "dbus"}}};
  EXPECT_EQ(labels(cv::native_window_options(caps, "")),
            (std::vector<std::string>{"None: the console in Corrivan", "gtk", "sdl"}));
  // The stored "cocoa" isn't among the reported displays, yet it is added at the end, so the
  // current setting can still be shown as selected.
  EXPECT_EQ(values(cv::native_window_options(caps, "cocoa")),
            (std::vector<std::string>{"", "gtk", "sdl", "cocoa"}));
  // When no back end opens a window and nothing is stored, the list is wholly empty, without even
  // the "None" entry. The caller can take that as a sign to leave the row out.
  EXPECT_TRUE(cv::native_window_options(Json{{"displays", {"vnc", "none"}}}, "").empty()) << "no row";
  // Without capabilities the stored value alone is enough to give a list.
  EXPECT_EQ(values(cv::native_window_options(Json(), "gtk")), (std::vector<std::string>{"", "gtk"}));
}

TEST(ChoiceLists, UsbControllersAndNetworkModelsFromCapabilities) {
  const Json caps = caps_with_devices(
      R"([{"name":"qemu-xhci","category":"usb"},{"name":"usb-tablet","category":"usb"},
          {"name":"i82559er","category":"network"},{"name":"e1000","category":"network"},{"name":"x","category":"misc"}])");
  // After the empty entry comes the stored controller, then the reported devices of the usb
  // category in their order, then the built-in names not listed yet. The stored name and qemu-xhci
  // are built-in names too, and each appears once.
  EXPECT_EQ(values(cv::usb_controller_options(caps, "nec-usb-xhci")),
            (std::vector<std::string>{"", "nec-usb-xhci", "qemu-xhci", "usb-tablet", "ich9-usb-ehci1",
                                      "piix3-usb-uhci"}));
  // With no capabilities and nothing stored, the built-in names are left in their own order, which
  // puts qemu-xhci ahead of nec-usb-xhci.
  EXPECT_EQ(values(cv::usb_controller_options(Json(), "")),
            (std::vector<std::string>{"", "qemu-xhci", "nec-usb-xhci", "ich9-usb-ehci1", "piix3-usb-uhci"}));

  // Here the five built-in models come first, whether reported or not, and reported network
  // devices follow. So e1000 isn't repeated, i82559er is appended, and the device of the misc
  // category is ignored.
  EXPECT_EQ(values(cv::nic_model_options(caps, "virtio-net-pci")),
            (std::vector<std::string>{"virtio-net-pci", "e1000e", "e1000", "rtl8139", "vmxnet3", "i82559er"}));
  // A stored model that isn't built in goes to the front, with its name serving as both value and
  // label. The size of 6 is that entry plus the five built-in ones.
  const ChoiceOptions odd = cv::nic_model_options(Json(), "ne2k_pci");
  EXPECT_EQ(odd.front(), (std::pair<std::string, std::string>{"ne2k_pci", "ne2k_pci"}));
  EXPECT_EQ(odd.size(), 6u);
}

TEST(ChoiceLists, QemuBuildsAndAcceleratorsFromHostFacts) {
  // The data is uneven on purpose: the default names an install that isn't listed, the first
  // install isn't usable, and the accelerator lists hold a number and a repeat.
  const Json host = Json::parse(R"({
    "default_install": "gone",
    "installs": [
      {"id": "sys-a", "label": "QEMU A", "version": "7.2", "ok": false, "accels": ["tcg", "kvm", 3], "tags": []},
      {"id": "sys-b", "label": "QEMU B", "version": "", "ok": true, "accels": ["kvm", "tcg", "tcg"], "tags": ["added"]}
    ]})");
  // "gone" matches no install and QEMU A has `ok` false, so the default entry names QEMU B, the
  // usable one. QEMU A stays in the list, marked as unavailable.
  EXPECT_EQ(labels(cv::qemu_install_options(host)),
            (std::vector<std::string>{"Default (QEMU B)", "QEMU A \u00b7 7.2 (unavailable)", "QEMU B \u00b7 "}));
  EXPECT_EQ(labels(cv::qemu_install_options(Json())), (std::vector<std::string>{"Default (none found)"}));
  // The subtitle keeps the reported order and repeats, unlike `explicit_accel_list` below. An item
  // that isn't text, such as the 3 in sys-a, is skipped, and the tags part appears when there is a
  // tag to show.
  EXPECT_EQ(cv::qemu_install_subtitle(host, "sys-b"), "Accelerators: kvm, tcg, tcg \u00b7 tags: added");
  EXPECT_EQ(cv::qemu_install_subtitle(host, "sys-a"), "Accelerators: tcg, kvm");
  EXPECT_EQ(cv::qemu_install_subtitle(host, "gone"), "The QEMU build this virtual machine runs on.");

  using List = std::vector<std::string>;
  // sys-a reports tcg before kvm and still gives kvm first, so the result doesn't follow the
  // reported order. The number is skipped here too, and for sys-b the second tcg is dropped.
  EXPECT_EQ(cv::explicit_accel_list(host, "sys-a"), (List{"kvm", "tcg"}));
  EXPECT_EQ(cv::explicit_accel_list(host, "sys-b"), (List{"kvm", "tcg"}));
  // An unknown install still yields tcg, QEMU's software emulation, which needs no hardware
  // support from the host. The list is therefore not empty even without host facts.
  EXPECT_EQ(cv::explicit_accel_list(host, "none"), (List{"tcg"}));
  EXPECT_EQ(cv::explicit_accel_list(Json(), ""), (List{"tcg"}));

  // The configuration's own install wins. A null one falls back to the host's `default_install`,
  // which is passed on as it stands even though "gone" isn't installed. With neither, the result
  // is empty.
  EXPECT_EQ(cv::effective_install(Json{{"qemu_install", "sys-a"}}, host), "sys-a");
  EXPECT_EQ(cv::effective_install(Json{{"qemu_install", nullptr}}, host), "gone");
  EXPECT_EQ(cv::effective_install(Json{{"qemu_install", ""}}, Json()), "");
}

TEST(ChoiceLists, CapabilityTextsForModelsMachinesAndFirmware) {
  // The raw string needs its `json` delimiter: the first description ends in a closing parenthesis
  // followed by a quote, which would end a literal opened without one.
  const Json caps = Json::parse(R"json({
    "machines": [{"name": "q35", "desc": "Standard PC (Q35 + ICH9, 2009)", "alias_of": "pc-q35-9.2"},
                 {"name": "bare"}],
    "firmware": [{"secure_boot": true, "description": "UEFI with keys", "code": "/usr/share/OVMF/OVMF_CODE_4M.ms.fd"},
                 {"secure_boot": false, "description": "UEFI", "code": "C:\\fw\\OVMF_CODE.fd"}]})json");
  // The alias is added in parentheses after the description, which may already hold parentheses of
  // its own.
  EXPECT_EQ(cv::caps_entry_subtitle(caps, "machines", "q35", "fallback"),
            "Standard PC (Q35 + ICH9, 2009) (alias of pc-q35-9.2)");
  // An entry that is found but has no description gives an empty text. The fallback is for names
  // that aren't listed at all, as with "pc" on the next line.
  EXPECT_EQ(cv::caps_entry_subtitle(caps, "machines", "bare", "fallback"), "");
  EXPECT_EQ(cv::caps_entry_subtitle(caps, "machines", "pc", "fallback"), "fallback");
  EXPECT_EQ(cv::caps_names(caps, "machines"), (std::vector<std::string>{"q35", "bare"}));

  // "uefi" takes the entry with `secure_boot` false, although it stands second. The placeholder
  // shows the bare file name, so the path must be cut at backslashes as well as slashes.
  const cv::FirmwareHint plain = cv::firmware_hint(caps, "uefi");
  EXPECT_EQ(plain.placeholder, "Auto: OVMF_CODE.fd");
  EXPECT_EQ(plain.subtitle, "Leave empty to use UEFI.");
  EXPECT_EQ(cv::firmware_hint(caps, "uefi-secure").placeholder, "Auto: OVMF_CODE_4M.ms.fd");
  const cv::FirmwareHint none = cv::firmware_hint(Json(), "uefi-secure");
  EXPECT_EQ(none.placeholder, "Automatic");
  EXPECT_EQ(none.subtitle, "Leave empty to use the firmware QEMU describes.");
  // An entry that doesn't mention `secure_boot` counts as one without it and matches "uefi". Had
  // it not matched, the subtitle would be the general one checked above.
  EXPECT_EQ(cv::firmware_hint(Json::parse(R"({"firmware":[{"code":"a/b.fd"}]})"), "uefi").subtitle,
            "Leave empty to use .");
}

// Returns a copy, so a card can be taken from a temporary vector, as the last check of the next
// test does.
cv::DeviceCard card(const std::vector<cv::DeviceCard>& cards, const std::string& key) {
  for (const auto& c : cards)
    if (c.key == key) return c;
  // This failure doesn't stop the test. The blank card returned next lets the caller's comparison
  // go on and fail in its own right, without reading past the vector.
  ADD_FAILURE() << "no card " << key;
  return {};
}

TEST(DevicesSummary, CardsStateEachDeviceGroup) {
  const Json config = Json::parse(R"({
    "cpu": {"sockets": 2, "cores": 2, "threads": 2, "model": "auto"},
    "memory_mib": 4096,
    "firmware": {"kind": "uefi-secure"}, "tpm": {"enabled": true},
    "disks": [{"file": "/vm/data/disk.qcow2", "bus": "sata", "readonly": true, "boot_index": 0},
              {"file": "C:\\vms\\", "format": "raw", "bus": "ide", "boot_index": 1.5}],
    "cdroms": [{"file": null, "bus": "sata"}, {"label": "Installer", "file": "/isos/debian.iso"}],
    "nics": [{"model": "e1000e", "forwards": [{"guest_port": 22, "host_port": 2222},
                                              {"guest_port": 80, "host_port": 0, "label": "Web"},
                                              {"guest_port": 22, "host_port": 0, "proto": "udp"}]},
             {"model": "ne2k_pci"}],
    "display": {"device": "virtio-gpu-pci"},
    "usb": {"keyboard": true, "controller": null}})");
  // The memory card's share is rounded to the nearest whole number: 4096 of 16000 is 25.6, shown
  // as 26 %.
  const Json host{{"memory_mib", 16000}};
  const auto cards = cv::device_cards(config, host, nullptr, false);

  // Keys count from 0 while captions count from 1, so "disk0" is "Disk 1". The TPM has no card of
  // its own; it shows in the firmware card's subtitle.
  std::vector<std::string> keys;
  for (const auto& c : cards) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "memory", "firmware", "disk0", "disk1", "cd0", "cd1", "nic0",
                                            "nic1", "display", "usb"}));
  // 2 sockets of 2 cores with 2 threads each make 8 vCPUs.
  EXPECT_EQ(card(cards, "cpu"), (cv::DeviceCard{"cpu", "house:processor", "Processor", "8 vCPUs", "Automatic model", {}}));
  EXPECT_EQ(card(cards, "memory").subtitle, "26 % of this computer");
  EXPECT_EQ(card(cards, "firmware").text, "UEFI with Secure Boot");
  EXPECT_EQ(card(cards, "firmware").subtitle, "TPM on");
  // A disk without a format reads as "auto". Boot position 0 is a real position and gets its chip,
  // so it must not be treated as unset.
  EXPECT_EQ(card(cards, "disk0"), (cv::DeviceCard{"disk0", "drive-harddisk-symbolic", "Disk 1", "disk.qcow2",
                                                  "SATA / IDE \u00b7 auto \u00b7 read-only", {"Boot 0"}}));
  // The path ends in a separator and so has no file name, which counts as no file. The boot index
  // of 1.5 isn't a whole number and gives no chip.
  EXPECT_EQ(card(cards, "disk1").text, "No file");
  EXPECT_EQ(card(cards, "disk1").subtitle, "ide \u00b7 raw");
  EXPECT_TRUE(card(cards, "disk1").chips.empty());
  EXPECT_EQ(card(cards, "cd0").caption, "CD-ROM 1");
  // A null file means an empty drive. This drive has no label either, so its caption is numbered;
  // the next one shows its own label instead.
  EXPECT_EQ(card(cards, "cd0").text, "Empty");
  EXPECT_EQ(card(cards, "cd1").caption, "Installer");
  EXPECT_EQ(card(cards, "cd1").text, "debian.iso");
  EXPECT_EQ(card(cards, "cd1").subtitle, std::nullopt);
  EXPECT_EQ(card(cards, "nic0").caption, "Network 1");
  // Guest port 22 is shown as SSH, for udp as well, while the forward's own label "Web" is used
  // for port 80. A host port of 0 isn't a fixed number, so the chip leaves it out.
  EXPECT_EQ(card(cards, "nic0").chips,
            (std::vector<std::string>{"SSH 2222 \u2192 22", "Web \u2192 80", "SSH \u2192 22"}));
  // A model without a known label is shown by its device name.
  EXPECT_EQ(card(cards, "nic1").text, "ne2k_pci");
  EXPECT_EQ(card(cards, "nic1").subtitle, "No forwarded ports");
  EXPECT_EQ(card(cards, "display").text, "VirtIO GPU");
  EXPECT_EQ(card(cards, "display").subtitle, "Console off");
  EXPECT_EQ(card(cards, "usb").text, "Keyboard");
  EXPECT_EQ(card(cards, "usb").subtitle, "No controller");

  // Even an empty configuration gets the processor, memory, firmware and USB cards, filled with
  // defaults. The memory share is absent because there is no host figure to divide by.
  const auto bare = cv::device_cards(Json(), Json(), nullptr, false);
  EXPECT_EQ(card(bare, "cpu").text, "1 vCPU");
  EXPECT_EQ(card(bare, "memory").subtitle, std::nullopt);
  EXPECT_EQ(card(bare, "firmware").text, "BIOS");
  EXPECT_EQ(card(bare, "usb").text, "Nothing attached");
  // A single network card has no number in its caption. Index 3 is the place after processor,
  // memory and firmware.
  EXPECT_EQ(cv::device_cards(Json::parse(R"({"nics":[{}]})"), Json(), nullptr, false).at(3).caption, "Network");
  EXPECT_EQ(cv::device_cards(config, host, nullptr, true).size(), 2u) << "vz: processor and memory";
  // Tablet comes before keyboard although byte order of the keys would put keyboard first, so the
  // order is set by the card's code. Only the first name has a capital.
  EXPECT_EQ(card(cv::device_cards(Json::parse(R"({"usb":{"tablet":true,"keyboard":true}})"), Json(), nullptr, false),
                 "usb").text,
            "Tablet, keyboard");
}

TEST(DevicesSummary, ForwardChipsTakeTheLivePortForAPortPickedAtStart) {
  // Both live forwards lead to guest port 22, and the udp one stands first, so matching by guest
  // port alone would pick 40002 for the forward without a protocol.
  std::vector<cv::RuntimeForward> live = {{std::nullopt, std::string("udp"), std::nullopt, 40002, 22},
                                          {std::nullopt, std::nullopt, std::nullopt, 40001, 22}};
  const Json picked = Json::parse(R"({"guest_port": 22, "host_port": 0})");
  // Neither this forward nor the second live one names a protocol, so they match and the chip
  // shows 40001. With no live list, the port is left out.
  EXPECT_EQ(cv::forward_chip(picked, &live), "SSH 40001 \u2192 22");
  EXPECT_EQ(cv::forward_chip(picked, nullptr), "SSH \u2192 22");
  EXPECT_EQ(cv::forward_chip(Json::parse(R"({"guest_port": 22, "host_port": 0, "proto": "udp"})"), &live),
            "SSH 40002 \u2192 22");
  // No live forward leads to 8080 and the configured host port is 0, so the chip shows the guest
  // port on both sides.
  EXPECT_EQ(cv::forward_chip(Json::parse(R"({"guest_port": 8080, "host_port": 0})"), &live), "8080 \u2192 8080");
}

TEST(CommandPreview, OneOptionAndItsValuePerLine) {
  // An argument that begins with a dash starts a new line, and one that doesn't joins the option
  // before it. That is why "-1" stands apart from "-m", and why "stray", with no option before it,
  // has its own line. The single quote in Bob's closes the quoted text, adds an escaped quote and
  // opens it again.
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string lines;
  } cases[] = {
      {"options with values", "/usr/bin/qemu-system-x86_64", {"-machine", "q35", "-enable-kvm", "-m", "4096"},
       "/usr/bin/qemu-system-x86_64\n  -machine q35\n  -enable-kvm\n  -m 4096"},
      {"two options in a row", "qemu", {"-S", "-no-reboot"}, "qemu\n  -S\n  -no-reboot"},
      {"an empty value joins its option", "qemu", {"-append", "", "-x"}, "qemu\n  -append ''\n  -x"},
      {"quoting as a shell needs it", "qemu",
       {"-drive", "file=/vm/My Disk.qcow2", "-name", "guest=Bob's"},
       "qemu\n  -drive 'file=/vm/My Disk.qcow2'\n  -name 'guest=Bob'\\''s'"},
      {"a value that is not an option", "qemu", {"stray", "-m", "-1"}, "qemu\n  stray\n  -m\n  -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::preview_lines(c.program, c.args), c.lines) << c.name;
}

}  // namespace
