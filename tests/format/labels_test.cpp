/*
 * Pins the words and sort classes shown for wire values that arrive as plain strings. Machine
 * states are parsed by from_wire and then queried for label, liveness and class; the other tests
 * call one label function per table row. Most tables include values outside the known set, because
 * those must still give a defined text: passed through, replaced by a general word, or left empty.
 * The markup test at the end covers escaping of text before it is placed in markup.
 */
#include "format/labels.hpp"
#include "format/machine_state.hpp"
#include "format/markup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(MachineState, LabelLivenessAndClassPerState) {
  struct Case {
    std::string state;
    std::string label;
    bool live;
    // Expected state_class, where a lower number sorts first. The four ordinary live states share
    // 2, while stuck is live too but has 0 of its own. Unrecognised words get 9 and count as not
    // live.
    int order;
  };
  const std::vector<Case> cases = {
      {"stuck", "Stuck", true, 0},
      {"crashed", "Crashed", false, 1},
      {"running", "Running", true, 2},
      {"paused", "Paused", true, 2},
      {"starting", "Starting", true, 2},
      {"shutting-down", "Shutting down", true, 2},
      {"stopped", "Stopped", false, 3},
      {"migrating", "migrating", false, 9},
      {"", "", false, 9},
      {"Running", "Running", false, 9},  // states are matched exactly, not case-folded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const cv::MachineState state = cv::MachineState::from_wire(c.state);
    EXPECT_EQ(cv::state_label(state), c.label);
    EXPECT_EQ(state.is_live(), c.live);
    EXPECT_EQ(cv::state_class(state), c.order);
    EXPECT_EQ(state.wire(), c.state);  // an unknown word too comes back as it was read
  }
}

TEST(MachineState, ClassOrdersStuckCrashedLiveStoppedOther) {
  std::vector<std::string> states = {"other", "stopped", "running", "crashed", "paused", "stuck"};
  // The sort must be stable because running and paused are both class 2: they keep their input
  // order, so running stays ahead of paused in the expected list.
  std::stable_sort(states.begin(), states.end(),
                   [](const auto& a, const auto& b) {
                     return cv::state_class(cv::MachineState::from_wire(a)) < cv::state_class(cv::MachineState::from_wire(b));
                   });
  EXPECT_EQ(states, (std::vector<std::string>{"stuck", "crashed", "running", "paused", "stopped", "other"}));
}

TEST(ValueLabels, OrUnknown) {
  EXPECT_EQ(cv::or_unknown("unknown"), "Unknown");
  // An empty value shows as an em dash, so the field is not left blank.
  EXPECT_EQ(cv::or_unknown(""), "\u2014");
  EXPECT_EQ(cv::or_unknown("kvm"), "kvm");
  EXPECT_EQ(cv::or_unknown("Unknown"), "Unknown");
}

TEST(ValueLabels, ArchDisplayName) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  // No name is returned for an absent, empty or "any" architecture, nor for x86_64, so a caller
  // has to handle nullopt. An unfamiliar word such as riscv64 comes back unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},      {"any", std::nullopt},
      {"x86_64", std::nullopt},     {"aarch64", "ARM64"},    {"riscv64", "riscv64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<absent>"));
    EXPECT_EQ(cv::arch_display_name(c.in), c.want);
  }
}

TEST(ValueLabels, ImageKindLabel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"iso", "ISO"},         {"disk", "Disk"},         {"cloud", "Cloud"}, {"manual", "Guide"},
      {"drivers", "Drivers"}, {"firmware", "Firmware"}, {"ISO", "Other"},   {"", "Other"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cv::image_kind_label(in), want);
  }
}

TEST(ValueLabels, BusDisplayName) {
  // Absent and empty both give an empty string here, unlike the architecture name, which is
  // nullopt for them. An unlisted bus such as floppy keeps its own spelling.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""},  {"usb", "USB"},   {"ide", "IDE"},     {"sata", "SATA"},     {"nvme", "NVMe"},
      {"scsi", "SCSI"},    {"virtio", "VirtIO"}, {"floppy", "floppy"}, {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.value_or("<absent>"));
    EXPECT_EQ(cv::bus_display_name(in), want);
  }
}

TEST(ValueLabels, PortServiceName) {
  struct Case {
    std::string label;
    std::int64_t port;
    std::string want;
  };
  // A non-empty label wins over the port, even a single space, since the label is not trimmed.
  // Without one, a well-known port gives its service name and other numbers, even -1, are printed
  // as digits.
  const std::vector<Case> cases = {
      {"", 22, "SSH"},        {"", 80, "HTTP"},          {"", 443, "HTTPS"},
      {"", 3389, "RDP"},      {"", 5900, "VNC"},         {"", 8080, "8080"},
      {"", -1, "-1"},         {"web", 22, "web"},        {" ", 22, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + ":" + std::to_string(c.port));
    EXPECT_EQ(cv::port_service_name(c.label, c.port), c.want);
    // The function accepts its two arguments in either order, and both forms must agree.
    EXPECT_EQ(cv::port_service_name(c.port, c.label), c.want);
  }
}

TEST(ValueLabels, VcpuCount) {
  EXPECT_EQ(cv::vcpu_count_text(1), "1 vCPU");
  EXPECT_EQ(cv::vcpu_count_text(2), "2 vCPUs");
}

TEST(EscapeMarkup, EscapesOnlyAmpersandAndAngleBrackets) {
  // Quotes pass through unchanged, so the result suits element text rather than a quoted attribute
  // value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"&lt;", "&amp;lt;"},  // an existing entity is escaped again, not kept
      {"\"it's\"", "\"it's\""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cv::escape_markup(in), want);
  }
}

}  // namespace
