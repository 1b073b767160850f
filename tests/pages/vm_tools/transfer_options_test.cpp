// The export dialog's choices and the bodies the Clone and export tab sends,
// plus the states in which disk operations are offered.
#include <gtest/gtest.h>

#include "pages/vm_tools/disk_operations.hpp"
#include "pages/vm_tools/display_text.hpp"
#include "pages/vm_tools/transfer_options.hpp"

namespace {

using nlohmann::json;

TEST(TransferOptions, FormatChoicesShowIdAndAboutAndSendTheId) {
  // Four entries of differing shape: complete, without "about", a bare string, and an object whose
  // "about" is a number. Each must still yield a choice, so positions in the list match positions
  // in the reply.
  const json reply = {{"formats",
                       {{{"id", "qcow2"}, {"about", "QEMU's own format"}}, {{"id", "raw"}}, "odd", {{"about", 3}}}},
                      {"disk_bytes", 1073741824}};
  const auto choices = cv::format_choices(reply);
  ASSERT_EQ(choices.size(), 4u);
  EXPECT_EQ(choices[0].label, "qcow2: QEMU's own format");
  // Missing or non-string parts read as empty while the separator stays, so "raw" alone gives
  // "raw: ".
  EXPECT_EQ(choices[1].label, "raw: ");
  EXPECT_EQ(choices[2].value, "");
  EXPECT_EQ(choices[2].label, ": ");
  EXPECT_EQ(choices[3].label, ": ");
  EXPECT_EQ(cv::export_body("/x & <y>", choices, 0, true),
            (json{{"dir", "/x & <y>"}, {"format", "qcow2"}, {"compress", true}}));
  EXPECT_EQ(cv::export_body("/x", choices, 1, false)["format"], "raw");
  EXPECT_TRUE(cv::format_choices(json{{"disk_bytes", 1}}).empty());
  // An index outside the list sends an empty format instead of reading past the end; here even 0
  // is outside.
  EXPECT_EQ(cv::export_body("/x", {}, 0, false)["format"], "");
  EXPECT_EQ(cv::export_body("/x", choices, 4294967295u, false)["format"], "");  // nothing selected
}

TEST(TransferOptions, SizeLine) {
  EXPECT_EQ(cv::export_size_text(json{{"disk_bytes", 1073741824}}), "About 1 GiB of disks to write.");
  // A fractional count is accepted: 1536.7 / 1024 is about 1.5 KiB. A string or a null reply
  // counts as 0 bytes.
  EXPECT_EQ(cv::export_size_text(json{{"disk_bytes", 1536.7}}), "About 1.5 KiB of disks to write.");
  EXPECT_EQ(cv::export_size_text(json{{"disk_bytes", 0}}), "About 0 bytes of disks to write.");
  EXPECT_EQ(cv::export_size_text(json{{"disk_bytes", "big"}}), "About 0 bytes of disks to write.");
  EXPECT_EQ(cv::export_size_text(json()), "About 0 bytes of disks to write.");
}

TEST(TransferOptions, DiskOperationsOnlyWhileStoppedOrCrashed) {
  for (const char* s : {"stopped", "crashed"}) EXPECT_TRUE(cv::disks_are_free(cv::MachineState::from_wire(s))) << s;
  // The capitalised "Stopped" and the empty string are here because the match is exact: an unknown
  // state must not free the disks.
  for (const char* s : {"running", "paused", "stuck", "starting", "shutting-down", "Stopped", ""})
    EXPECT_FALSE(cv::disks_are_free(cv::MachineState::from_wire(s))) << s;
  EXPECT_EQ(cv::clone_name_for("Web server"), "Web server (copy)");
}

TEST(DisplayText, IllFormedBytesAndNulBecomeReplacementCharacters) {
  // The NUL case passes its length, 8, since a plain C string would end at "nul". The cut-off
  // sequence expects one replacement character for each of its two bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\u00e9", "caf\u00e9"},
      {"a\xff" "b", "a\uFFFDb"},
      {std::string("nul\0here", 8), "nul\uFFFDhere"},
      {"\xe2\x82", "\uFFFD\uFFFD"},  // a cut-off sequence
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cv::display_text(in), want) << in;
}

}  // namespace
