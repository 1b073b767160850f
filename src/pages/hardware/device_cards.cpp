/*
 * Turns a machine's configuration into a list of summary cards, from processor to USB, each with
 * an id, an icon, a title, a value and, where there is something to say, a subtitle and chips.
 * device_cards reads members through the lenient path readers and puts fallback words where they
 * come back empty; the small functions before it word port forwards, boot positions and drive
 * titles. Host figures and live forwards come in as arguments, and no state is kept between calls.
 * Ids of repeated devices are built from array positions, so they shift when an earlier item is
 * removed.
 */
#include "pages/hardware/device_cards.hpp"

#include "engine/records/json_integer.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/vm_summary.hpp"
#include "format/labels.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"
#include "pages/hardware/config_edit.hpp"
#include "pages/hardware/hardware_choices.hpp"
#include "pages/hardware/hardware_rules.hpp"

namespace cv {

namespace {

std::string non_empty_or(std::string text, const char* fallback) { return text.empty() ? fallback : text; }

}  // namespace

std::string forward_chip(const Json& forward, const std::vector<RuntimeForward>* live) {
  const std::int64_t guest = integer_at(forward, {"guest_port"});
  std::int64_t host = integer_at(forward, {"host_port"});
  // A host port of 0 means the configuration fixes none, so the one in use is looked up among the
  // live forwards; a configured port is kept as it is. With guest port 22 and a live forward from
  // 50022, the chip ends in "50022 → 22". Without a match the host stays 0 and the chip ends in "→
  // 22".
  if (host == 0 && live) {
    // Both sides fall back to "tcp", so an unstated protocol matches an explicit one. The
    // comparison is needed because one guest port can be forwarded for TCP and UDP separately.
    const std::string proto = non_empty_or(text_at(forward, {"proto"}), "tcp");
    for (const auto& f : *live) {
      if (f.guest_port == guest && f.proto.value_or("tcp") == proto) {
        host = f.host_port;
        break;
      }
    }
  }
  const std::string name = port_service_name(text_at(forward, {"label"}), guest);
  if (host != 0) return name + " " + std::to_string(host) + " \u2192 " + std::to_string(guest);
  return name + " \u2192 " + std::to_string(guest);
}

std::vector<std::string> boot_index_chips(const Json& item) {
  const Json* b = find_path(item, {"boot_index"});
  // The type is checked here because a number alone couldn't tell an absent index from 0, which
  // does get a chip, "Boot 0". Text, null and fractions give none.
  if (!b || !b->is_number_integer()) return {};
  return {"Boot " + std::to_string(json_integer(*b))};
}

std::string drive_title(const Json& drive, std::size_t index) {
  std::string label = text_at(drive, {"label"});
  // Positions count from 0 and titles from 1, so the first unlabelled drive is "CD-ROM 1".
  return label.empty() ? "CD-ROM " + std::to_string(index + 1) : label;
}

std::vector<DeviceCard> device_cards(const Json& config, const Json& host,
                                     const std::vector<RuntimeForward>* live, bool vz) {
  std::vector<DeviceCard> cards;

  const std::int64_t vcpus = vcpu_count(integer_at(config, {"cpu", "sockets"}), integer_at(config, {"cpu", "cores"}),
                                        integer_at(config, {"cpu", "threads"}));
  const std::string model = text_at(config, {"cpu", "model"});
  cards.push_back({"cpu", "house:processor", "Processor", vcpu_text(vcpus),
                   model.empty() || model == "auto" ? "Automatic model" : model, {}});

  const std::int64_t memory = integer_at(config, {"memory_mib"});
  const std::int64_t host_memory = integer_at(host, {"memory_mib"});
  std::optional<std::string> share;
  // Without a positive host figure there is nothing to take a percentage of, so the card has no
  // subtitle.
  if (host_memory > 0) share = std::to_string(percent_of(memory, host_memory)) + " % of this computer";
  cards.push_back({"memory", "house:memory", "Memory", format_mib(memory), share, {}});
  // With `vz` set, the list ends after the processor and memory cards.
  if (vz) return cards;

  // Anything but the two UEFI kinds, a missing member included, is shown as "BIOS".
  const std::string kind = text_at(config, {"firmware", "kind"});
  cards.push_back({"firmware", "house:firmware", "Firmware",
                   kind == "uefi"          ? "UEFI"
                   : kind == "uefi-secure" ? "UEFI with Secure Boot"
                                           : "BIOS",
                   flag_at(config, {"tpm", "enabled"}) ? "TPM on" : "No TPM",
                   {}});

  const Json& disks = json_array_member(config, "disks");
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const Json& disk = disks.at(i);
    const std::string format = text_at(disk, {"format"});
    // The id counts from 0 and the title from 1: the first disk is "disk0" and "Disk 1". A
    // read-only disk without a format has a subtitle ending in "auto · read-only".
    cards.push_back({"disk" + std::to_string(i), "drive-harddisk-symbolic", "Disk " + std::to_string(i + 1),
                     non_empty_or(file_name_of(text_at(disk, {"file"})), "No file"),
                     choice_label(kDiskBusChoices, text_at(disk, {"bus"})) + " \u00b7 " +
                         (format.empty() ? "auto" : format) + (flag_at(disk, {"readonly"}) ? " \u00b7 read-only" : ""),
                     boot_index_chips(disk)});
  }

  const Json& cdroms = json_array_member(config, "cdroms");
  for (std::size_t i = 0; i < cdroms.size(); ++i) {
    const Json& drive = cdroms.at(i);
    const std::string file = text_at(drive, {"file"});
    const std::string bus = text_at(drive, {"bus"});
    std::optional<std::string> subtitle;
    // A drive without a bus gets no subtitle, while one without a file still gets its card, marked
    // "Empty".
    if (!bus.empty()) subtitle = choice_label(kCdromBusChoices, bus);
    cards.push_back({"cd" + std::to_string(i), "media-optical-symbolic", drive_title(drive, i),
                     file.empty() ? "Empty" : file_name_of(file), subtitle, boot_index_chips(drive)});
  }

  const Json& nics = json_array_member(config, "nics");
  for (std::size_t i = 0; i < nics.size(); ++i) {
    const Json& nic = nics.at(i);
    std::vector<std::string> chips;
    for (const auto& f : json_array_member(nic, "forwards")) chips.push_back(forward_chip(f, live));
    std::optional<std::string> subtitle;
    // Has to come before the chips are moved into the card, since a moved-from vector can't be
    // relied on to tell whether there were any.
    if (chips.empty()) subtitle = "No forwarded ports";
    // A single adapter is plain "Network"; with two they are "Network 1" and "Network 2". The id
    // carries its position either way.
    cards.push_back({"nic" + std::to_string(i), "network-wired-symbolic",
                     nics.size() == 1 ? "Network" : "Network " + std::to_string(i + 1),
                     choice_label(kNicModelChoices, text_at(nic, {"model"})), subtitle, std::move(chips)});
  }

  cards.push_back({"display", "video-display-symbolic", "Display",
                   choice_label(kGraphicsCardChoices, text_at(config, {"display", "device"})),
                   flag_at(config, {"display", "vnc"}) ? "Console on" : "Console off",
                   {}});

  // Collected in lower case so that only the first word is capitalised at the end: with both
  // devices on, "tablet" becomes "tablet, keyboard" and is shown as "Tablet, keyboard".
  std::string attached;
  if (flag_at(config, {"usb", "tablet"})) attached = "tablet";
  if (flag_at(config, {"usb", "keyboard"})) attached += attached.empty() ? "keyboard" : ", keyboard";
  const std::string controller = text_at(config, {"usb", "controller"});
  cards.push_back({"usb", "media-removable-symbolic", "USB",
                   attached.empty() ? "Nothing attached" : capitalise_first(attached),
                   controller.empty() ? "No controller" : controller,
                   {}});
  return cards;
}

}  // namespace cv
