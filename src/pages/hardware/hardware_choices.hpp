#pragma once
// The option lists of the Hardware tab's drop-downs, fixed or worked out from
// the host capabilities of the machine's QEMU build and the engine's host facts,
// and the other texts those two records give. Pure: no widgets.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/rows.hpp"

namespace cv {

using Json = nlohmann::json;

// (value, label) pairs in screen order; the empty value is the option stored as null.
using ChoiceOptions = ComboOptions;

extern const ChoiceOptions kFirmwareKindChoices;
extern const ChoiceOptions kStuckPauseChoices;
extern const ChoiceOptions kAccelModeChoices;
extern const ChoiceOptions kDiskFormatChoices;
extern const ChoiceOptions kDiskBusChoices;
extern const ChoiceOptions kDiskCacheChoices;
extern const ChoiceOptions kNewDiskFormatChoices;
extern const ChoiceOptions kCdromBusChoices;
extern const ChoiceOptions kNicModelChoices;
extern const ChoiceOptions kGraphicsCardChoices;

// The label of the first option whose value is `value`, else `value` itself.
std::string choice_label(const ChoiceOptions& options, std::string_view value);

// The eight graphics cards; with at least one device in the capabilities, each
// card QEMU lacks is marked " (not in this QEMU)" ("None (headless)" never is).
ChoiceOptions graphics_card_options(const Json& caps);
// Display back-ends for a window of its own, in capabilities order, without
// "vnc", "egl-headless", "none" and "dbus".
std::vector<std::string> native_display_names(const Json& caps);
// "None: the console in Corrivan", then the names, then `stored` when it is set
// and not among them. Empty when there are no names at all: no row then.
ChoiceOptions native_window_options(const Json& caps, const std::string& stored);
// "None", the stored controller, the capabilities' "usb" devices, then the four
// well-known controllers, none twice.
ChoiceOptions usb_controller_options(const Json& caps, const std::string& stored);
// The five built-in models, the capabilities' network devices, and a current
// model that none of them has, first.
ChoiceOptions nic_model_options(const Json& caps, const std::string& current);

// The QEMU build a machine runs on: its own "qemu_install", else the host's
// "default_install", else "".
std::string effective_install(const Json& config, const Json& host);
// "Default ({})" and one option per install of the host facts.
ChoiceOptions qemu_install_options(const Json& host);
// "Accelerators: {}" with the tags of the effective build, or the generic subtitle.
std::string qemu_install_subtitle(const Json& host, const std::string& effective);
// The effective build's accelerators without "tcg", then "tcg" once.
std::vector<std::string> explicit_accel_list(const Json& host, const std::string& effective);

// Subtitle of a name found in a capabilities list ("cpus", "machines"): its
// description and " (alias of {})"; `fallback` when no element has the name.
std::string caps_entry_subtitle(const Json& caps, const char* list, const std::string& name,
                                const std::string& fallback);
// The non-empty names of a capabilities list, in order.
std::vector<std::string> caps_names(const Json& caps, const char* list);

// The Code image field's texts for a firmware kind other than "bios".
struct FirmwareHint {
  std::string placeholder;
  std::string subtitle;
};
FirmwareHint firmware_hint(const Json& caps, const std::string& kind);

}  // namespace cv
