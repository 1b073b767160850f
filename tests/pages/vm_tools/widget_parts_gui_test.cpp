// Parts of the machine tabs on their own, in a window of the test's: summaries the
// engine cannot produce (QEMU forwards no IPv6 addresses) and text the engine
// would have cleaned.
#include <gtest/gtest.h>

#include "engine/records/vm_summary.hpp"
#include "pages/vm_tools/ports_card.hpp"
#include "pages/vm_tools/text_areas.hpp"
#include "ui/page_scaffold.hpp"
#include "tab_test_support.hpp"
#include "ui/tooltip.hpp"

namespace cvtest {
namespace {

// A window of the test showing `child`, destroyed at the end.
class TestWindow {
 public:
  explicit TestWindow(Gtk::Widget& child) {
    window_.set_default_size(700, 400);
    window_.set_child(child);
    window_.present();
    pump_until([&] { return child.get_mapped(); });
  }
  ~TestWindow() { window_.destroy(); }
  Gtk::Window& window() { return window_; }

 private:
  Gtk::Window window_;
};

class WidgetParts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness().ready()) << harness_report(); }
};

TEST_F(WidgetParts, Ipv6ForwardsAreBracketedButTheSshHostStaysBare) {
  cv::VmSummary vm;
  vm.id = "v6";
  vm.state = cv::MachineState::from_wire("running");
  vm.forwards = std::vector<cv::RuntimeForward>{{std::nullopt, "tcp", "::1", 2222, 22},
                                                {std::nullopt, "tcp", "::1", 3390, 3389}};
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  cv::PortsCard ports{card, "", {}, nullptr};
  cv::build_forwarded_ports(ports, nlohmann::json(), vm);
  TestWindow shown(*card);

  EXPECT_TRUE(shows_label(*card, "[::1]:2222 \u2192 22 (SSH)"));
  EXPECT_TRUE(shows_label(*card, "ssh -p 2222 user@::1"));
  EXPECT_TRUE(shows_label(*card, "[::1]:3390 \u2192 3389 (RDP)"));
  EXPECT_TRUE(shows_label(*card, "xfreerdp /v:[::1]:3390"));
  const cv::RemoteDesktopLaunch launch = cv::find_remote_desktop("[::1]:3390");
  EXPECT_EQ(launch.uri, "rdp://[::1]:3390");

  // The first copy button copies the address as shown.
  Gtk::Widget* copy = find_first(*card, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::Button*>(&w) && cv::tooltip_of(w) == "Copy";
  });
  ASSERT_NE(copy, nullptr);
  click(copy);
  EXPECT_EQ(clipboard_text(*card), "[::1]:2222");

  // The same summary again rebuilds nothing: the widgets stay.
  Gtk::Widget* first = card->get_first_child()->get_next_sibling();
  cv::build_forwarded_ports(ports, nlohmann::json(), vm);
  EXPECT_EQ(card->get_first_child()->get_next_sibling(), first);
  // A live forward without a bound port is not listed; alone, the card says so.
  vm.forwards = std::vector<cv::RuntimeForward>{{std::nullopt, "tcp", "::1", 0, 22}};
  cv::build_forwarded_ports(ports, nlohmann::json(), vm);
  EXPECT_TRUE(shows_label(*card, "No ports are forwarded. Add one in Hardware, under Network, to reach services in "
                                 "the guest."));
}

TEST_F(WidgetParts, LineTextEditsTheBufferToExactlyTheLines) {
  cv::ReadonlyText area = cv::readonly_text_view();
  cv::LineText text(area);
  TestWindow shown(*area.scrolled);
  auto joined = [](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  };
  // Characters the text buffer also breaks lines at must not shift the edits.
  const std::vector<std::vector<std::string>> steps = {
      {"a\rb", "c\u2029d", "e"},
      {"a\rb", "c\u2029d", "e", "f\r\ng"},                  // appended
      {"c\u2029d", "e", "f\r\ng", "h"},                     // moved on
      {"c\u2029d", "e", "f\r\ng", "h plus more", "i"},     // the last line grew
      {"Nothing logged yet."},                              // replaced
      {"Nothing logged yet."},                              // unchanged
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    text.show(steps[i]);
    EXPECT_EQ(cv::text_view_text(*area.view), joined(steps[i])) << "step " << i;
  }
  // A user scrolled back in a log that does not change keeps their place.
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back("line " + std::to_string(i));
  text.show(many);
  auto adjustment = area.scrolled->get_vadjustment();
  ASSERT_TRUE(pump_until([&] {
    return adjustment->get_upper() > adjustment->get_page_size() &&
           adjustment->get_value() >= adjustment->get_upper() - adjustment->get_page_size() - 1;
  })) << "not at the end: " << adjustment->get_value() << " of " << adjustment->get_upper();
  adjustment->set_value(0);
  text.show(many);
  wait_frames(*area.scrolled);
  EXPECT_EQ(adjustment->get_value(), 0);
  // New lines move the view to the end again.
  many.push_back("line 400");
  text.show(many);
  EXPECT_TRUE(pump_until([&] { return adjustment->get_value() > 0; }));
}

}  // namespace
}  // namespace cvtest
