// The library's pure parts: tile order, tile facts, chips and buttons, host facts
// and the summary tiles' texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/records/vm_summary.hpp"
#include "pages/machines/host_facts.hpp"
#include "pages/machines/library_totals.hpp"
#include "pages/machines/tile_content.hpp"
#include "shell/library_order.hpp"

namespace cv {
namespace {

// Checks the functions that turn machine records and host JSON into what the library shows, with
// no window or engine involved. The machine cases build a VmSummary through machine(), change a
// few fields and compare the result with literal text, so wording, rounding and separators are
// part of the contract. Facts, chips and buttons are partly compared as signature strings or
// action names, which cover order as well as content. States go through MachineState::from_wire,
// so the cases are written with wire names.
VmSummary machine(std::string id, std::string name, std::string state) {
  VmSummary vm;
  vm.id = std::move(id);
  vm.name = std::move(name);
  vm.state = cv::MachineState::from_wire(state);
  return vm;
}

std::vector<std::string> ids(const std::vector<VmSummary>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

TEST(LibraryOrder, ClassThenLowerCasedNameThenIdOrder) {
  // Input in id order, as the machine map hands it over.
  std::vector<VmSummary> v = {
      machine("a1", "alpha", "stopped"),   machine("a2", "Beta", "running"),
      machine("a3", "beta", "stopped"),    machine("a4", "Alpha", "stopped"),
      machine("a5", "zed", "stuck"),       machine("a6", "odd", "migrating"),
      machine("a7", "crash", "crashed"),   machine("a8", "ALPHA", "stopped"),
      machine("a9", "alp", "stopped"),     machine("b0", "Ärger", "stopped"),
      machine("b1", "paused", "paused"),
  };
  sort_library(v);
  // Stuck comes first, then crashed, although "zed" sorts after "crash": the class outranks the
  // name. Running and paused follow, then the stopped machines, and the migrating one is last.
  // Among the stopped, "alp" precedes "alpha", the three spellings of alpha tie once lower-cased
  // and fall back to a1, a4, a8, and "Ärger" lands after "beta" because ä is not sorted as a plain
  // a.
  EXPECT_EQ(ids(v), (std::vector<std::string>{"a5", "a7", "a2", "b1", "a9", "a1", "a4", "a8", "a3",
                                              "b0", "a6"}));
  // compare_machines agrees with the sort, pair by pair.
  for (std::size_t i = 0; i + 1 < v.size(); ++i) EXPECT_FALSE(compare_machines(v[i + 1], v[i])) << i;
  // The running machine wins even though its name sorts later; the next case shares a class, so
  // the name decides.
  EXPECT_TRUE(compare_machines(machine("x", "Beta", "running"), machine("y", "alpha", "stopped")));
  EXPECT_TRUE(compare_machines(machine("x", "Alpha", "stopped"), machine("y", "beta", "stopped")));
}

TEST(LibraryOrder, LowerNameUsesFullUnicodeMapping) {
  EXPECT_EQ(lower_name("ÄRGER Ω"), "ärger ω");
  EXPECT_EQ(lower_name("Mixed Case"), "mixed case");
  // The lone 0xff byte is not valid UTF-8. It has to survive unchanged while the letters before it
  // are still lowered.
  EXPECT_EQ(lower_name(std::string("Bad\xff", 4)), std::string("bad\xff", 4));
}

TEST(TileFacts, LiveAndStoppedMachines) {
  VmSummary vm = machine("m", "M", "running");
  vm.vcpus = 4;
  vm.memory_mib = 2048;
  // CPU use is spread over the vCPUs: 350 / 4 = 87.5, shown as 88 %. The "~" in the signature
  // marks the fact that carries a sparkline.
  vm.cpu_percent = 350;
  vm.uptime_s = 59;
  auto facts = tile_facts(vm);
  ASSERT_EQ(facts.size(), 4u);
  EXPECT_EQ(facts_signature(facts), "vCPUs=4;Memory=2 GiB;CPU=88 %~;Uptime=59 s");
  EXPECT_TRUE(facts[2].sparkline);

  vm.state = cv::MachineState::from_wire("paused");
  // Zero vCPUs must not lead to a division by zero, and the 250 is capped at 100 %. A paused
  // machine keeps its CPU value but loses the sparkline, and an unset uptime shows as a dash.
  vm.vcpus = 0;
  vm.cpu_percent = 250;
  vm.uptime_s.reset();
  facts = tile_facts(vm);
  EXPECT_EQ(facts_signature(facts), "vCPUs=0;Memory=2 GiB;CPU=100 %;Uptime=\u2014");
  EXPECT_FALSE(facts[2].sparkline);

  vm.cpu_percent.reset();
  EXPECT_EQ(tile_facts(vm)[2].value, "\u2014");

  // A stopped machine has three facts: disk use takes the place of CPU and uptime, so index 2
  // means something else here.
  VmSummary off = machine("m", "M", "stopped");
  off.vcpus = 1;
  off.memory_mib = 512;
  EXPECT_EQ(facts_signature(tile_facts(off)), "vCPUs=1;Memory=512 MiB;Disk=0 bytes");
  off.disk_bytes = 1536;
  EXPECT_EQ(facts_signature(tile_facts(off)), "vCPUs=1;Memory=512 MiB;Disk=1.5 KiB");
}

TEST(TileFacts, UptimeText) {
  // Negative time counts as zero, and units are cut off, not rounded: 3599 s stays at 59 min.
  // 90061 s is one day, one hour, one minute and one second, of which just the two largest units
  // are shown.
  struct Row { std::int64_t s; const char* text; } rows[] = {
      {-4, "0 s"}, {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {61, "1 min"}, {3599, "59 min"},
      {3600, "1 h 00 min"}, {90061, "1 d 1 h"},
  };
  for (const auto& r : rows) EXPECT_EQ(tile_uptime_text(r.s), r.text) << r.s;
}

TEST(TileFooter, ButtonsByState) {
  struct Row {
    const char* state;
    bool console;
    std::vector<std::string> actions;
  } rows[] = {
      {"running", true, {"shutdown", "console"}},
      {"running", false, {"shutdown"}},
      {"paused", true, {"resume", "console"}},
      {"stuck", true, {"relaunch"}},
      {"stopped", true, {"start"}},
      {"crashed", false, {"start"}},
      {"starting", true, {}},
      {"shutting-down", true, {}},
      {"other", true, {}},
  };
  // The console flag adds a button for running and paused machines, but not for a stuck or stopped
  // one. States in transition, and unrecognised ones, offer no buttons.
  for (const auto& r : rows) {
    VmSummary vm = machine("m", "M", r.state);
    vm.console = r.console;
    std::vector<std::string> got;
    for (const auto& b : tile_buttons(vm)) got.push_back(b.action);
    EXPECT_EQ(got, r.actions) << r.state;
  }
  VmSummary stuck = machine("m", "M", "stuck");
  EXPECT_TRUE(tile_buttons(stuck)[0].suggested);
  VmSummary running = machine("m", "M", "running");
  running.console = true;
  // The console button carries an icon and no label, so code that reads labels has to handle an
  // absent one.
  const auto b = tile_buttons(running);
  EXPECT_EQ(b[0].label, "Shut down");
  EXPECT_EQ(b[1].label, std::nullopt);
  EXPECT_EQ(b[1].icon, "video-display-symbolic");
}

TEST(TileFooter, ChipsAndSignature) {
  VmSummary vm = machine("m", "M", "running");
  vm.accel = "kvm";
  // A forward's own name wins over a derived one. Without a name, 22 becomes SSH with the port
  // 2222 appended, while 3389 becomes RDP with no number because its other port is 0.
  vm.forwards = std::vector<RuntimeForward>{{std::nullopt, "tcp", "127.0.0.1", 2222, 22},
                                            {std::string("web"), "tcp", std::nullopt, 0, 8080},
                                            {std::nullopt, "tcp", std::nullopt, 0, 3389}};
  auto chips = tile_chips(vm);
  ASSERT_EQ(chips.size(), 4u);
  EXPECT_TRUE(chips[0].accent);
  EXPECT_FALSE(chips[0].monospace);
  EXPECT_EQ(chips[1].text, "SSH :2222");
  EXPECT_TRUE(chips[1].monospace);
  EXPECT_EQ(chips[2].text, "web");
  EXPECT_EQ(chips[3].text, "RDP");

  vm.accel = "tcg";
  EXPECT_FALSE(tile_chips(vm)[0].accent);
  vm.accel = "";
  EXPECT_EQ(tile_chips(vm).size(), 3u);
  // Chips describe a live machine, so a stopped one has none even with an accelerator set.
  VmSummary off = machine("m", "M", "stopped");
  off.accel = "kvm";
  EXPECT_TRUE(tile_chips(off).empty());

  // The signature tells chip flags and button lists apart.
  const std::vector<TileChip> plain{{"kvm", false, false}};
  // Differs from the plain chip in the last flag alone; the signature must still change, or a
  // change of accent would go unnoticed by anything comparing signatures.
  const std::vector<TileChip> accent{{"kvm", false, true}};
  const std::vector<TileButton> start{{"start", "i", "Start", false}};
  EXPECT_NE(footer_signature(plain, start), footer_signature(accent, start));
  EXPECT_NE(footer_signature(plain, start), footer_signature(plain, {}));
  EXPECT_EQ(footer_signature(plain, start), footer_signature(plain, start));
}

TEST(TileAttention, ErrorProblemsAndBadStates) {
  VmSummary vm = machine("m", "M", "running");
  EXPECT_FALSE(tile_needs_attention(vm));
  // The warning is passed over although it comes first, and of the two errors the earlier one is
  // returned.
  vm.problems = std::vector<Problem>{{"tcg-fallback", "warning", "slow", std::nullopt},
                                     {"port-in-use", "error", "Port taken", std::nullopt},
                                     {"qemu-exited", "error", "second", std::nullopt}};
  ASSERT_NE(first_error_problem(vm), nullptr);
  EXPECT_EQ(first_error_problem(vm)->message, "Port taken");
  EXPECT_TRUE(tile_needs_attention(vm));
  // A bad state is enough for attention without any problem recorded, so callers must expect a
  // null problem here.
  VmSummary stuck = machine("m", "M", "stuck");
  EXPECT_EQ(first_error_problem(stuck), nullptr);
  EXPECT_TRUE(tile_needs_attention(stuck));
}

TEST(HostFacts, SubtitleParts) {
  using nlohmann::json;
  // Fields of the wrong type count as absent. The default install is matched by id, so "full"
  // reports 7.2.19 although 6.0 is listed first; with no default, the first install marked ok is
  // used. The accelerator's name follows the os, but an empty architecture list gives TCG on any
  // of them.
  struct Row {
    const char* name;
    json host;
    const char* text;
  } rows[] = {
      {"null host", json(nullptr), ""},
      {"not an object", json::array(), "TCG"},
      {"full", json{{"hostname", "box"}, {"default_install", "sys-x86_64"},
                    {"installs", {{{"id", "other"}, {"ok", true}, {"version", "6.0"}},
                                  {{"id", "sys-x86_64"}, {"ok", true}, {"version", "7.2.19"}}}},
                    {"accelerated_archs", {"x86_64"}}, {"os", "linux"}},
       "box \u00b7 QEMU 7.2.19 \u00b7 KVM"},
      {"first ok install", json{{"installs", {{{"id", "a"}, {"ok", false}, {"version", "1"}},
                                              {{"id", "b"}, {"ok", true}, {"version", "2"}}}}},
       "QEMU 2 \u00b7 TCG"},
      {"no ok install", json{{"installs", {{{"id", "a"}, {"ok", false}, {"version", "1"}}}}}, "TCG"},
      {"empty version", json{{"default_install", "a"}, {"installs", {{{"id", "a"}, {"version", ""}}}}},
       "TCG"},
      {"macos", json{{"accelerated_archs", {"arm"}}, {"os", "macos"}}, "HVF"},
      {"windows", json{{"accelerated_archs", {"x"}}, {"os", "windows"}}, "WHPX"},
      {"empty archs", json{{"accelerated_archs", json::array()}, {"os", "macos"}}, "TCG"},
      {"wrong types", json{{"hostname", 5}, {"installs", "x"}, {"accelerated_archs", "x86"}}, "TCG"},
  };
  for (const auto& r : rows) EXPECT_EQ(host_info_text(r.host), r.text) << r.name;
}

TEST(HostFacts, CardNumbersAndQemuCard) {
  using nlohmann::json;
  EXPECT_EQ(host_card_text(json{{"cpus", 8}, {"memory_mib", 16384}, {"accelerated_archs", {"x86_64"}}}),
            "8 processors \u00b7 16 GiB memory \u00b7 KVM ready");
  // A fractional processor count is cut to 2, not rounded to 3.
  EXPECT_EQ(host_card_text(json{{"cpus", 2.9}, {"memory_mib", 512}}),
            "2 processors \u00b7 512 MiB memory \u00b7 no hardware acceleration");
  // Each of these two hosts lacks one of the numbers, which gives no text at all instead of half a
  // line.
  EXPECT_EQ(host_card_text(json{{"cpus", 0}}), std::nullopt);
  EXPECT_EQ(host_card_text(json{{"memory_mib", 100}}), std::nullopt);
  EXPECT_EQ(host_card_text(json(nullptr)), std::nullopt);

  EXPECT_TRUE(host_qemu_missing(json{{"qemu_missing", true}}));
  // Only a JSON boolean counts; a string is not read as true.
  EXPECT_FALSE(host_qemu_missing(json{{"qemu_missing", "yes"}}));
  EXPECT_EQ(host_qemu_help_url(json{{"qemu_help_url", ""}}), kQemuHelpUrl);
  EXPECT_EQ(host_qemu_help_url(json{{"qemu_help_url", "https://x/q"}}), "https://x/q");
  // The number is skipped, and the strings around it keep their order.
  EXPECT_EQ(host_warnings(json{{"warnings", {"one", 2, "three"}}}),
            (std::vector<std::string>{"one", "three"}));
}

TEST(LibraryTotals, SummaryTileTexts) {
  VmSummary a = machine("a", "Alpha", "running");
  a.memory_mib = 2048;
  a.disk_bytes = 1024;
  VmSummary b = machine("b", "Beta", "stuck");
  b.memory_mib = 4096;
  VmSummary c = machine("c", "Gamma", "stopped");
  c.memory_mib = 8192;
  c.disk_bytes = 2048;
  c.problems = std::vector<Problem>{{"qemu-exited", "error", "gone", std::nullopt}};
  VmSummary d = machine("d", "Delta", "crashed");
  d.problems = std::vector<Problem>{{"x", "warning", "w", std::nullopt}};
  // Memory adds up Alpha and Beta, 2048 + 4096 MiB = 6 GiB, leaving out the stopped Gamma. Disk
  // covers stopped machines too: 1024 + 2048 bytes = 3 KiB. Beta needs attention for being stuck,
  // Delta for having crashed and Gamma for its error.
  const auto t = library_totals({b, d, a, c}, 16384);
  EXPECT_EQ(t.running.value, "2");  // the stuck machine counts as running too
  EXPECT_EQ(t.running.second, "/ 4");
  EXPECT_EQ(t.memory.value, "6 GiB");
  EXPECT_EQ(t.memory.second, "/ 16 GiB");
  EXPECT_EQ(t.disk.value, "3 KiB");
  EXPECT_EQ(t.attention.value, "3");
  EXPECT_EQ(t.attention.detail, "Beta, Delta, Gamma");

  EXPECT_EQ(library_totals({c}, 0).memory.second, "");
  VmSummary huge = machine("h", "H", "stopped");
  huge.disk_bytes = INT64_MAX;
  VmSummary neg = machine("n", "N", "stopped");
  neg.disk_bytes = -50;
  // Adding INT64_MAX twice would overflow a signed sum, so the total has to stop at the maximum.
  // The negative size must not disturb it either.
  EXPECT_EQ(library_totals({huge, huge, neg}, 0).disk.value, library_totals({huge}, 0).disk.value);

  EXPECT_EQ(stat_tile_accessible_label("Running", t.running), "Running 2 / 4");
  // With no second part, the label ends after the value and has no trailing space.
  EXPECT_EQ(stat_tile_accessible_label("Disk used", t.disk), "Disk used 3 KiB");
}

}  // namespace
}  // namespace cv
