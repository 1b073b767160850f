// The Import page's rules without widgets: card order, the review's fact tiles
// and the request bodies.
#include <gtest/gtest.h>

#include "engine/records/json_members.hpp"
#include "pages/import/import_rules.hpp"

namespace cv::import {
namespace {

// Checks the import rules by feeding them hand-built candidates, configs and engine replies and
// comparing the results with exact strings, lists and JSON. The tests follow an import from the
// order of the found cards, through the review's tiles and extra lines, to the request bodies and
// the captions shown while it runs or fails. The expected texts are literal, so a change of
// wording, order or punctuation in a rule fails here. No state is shared between tests: each
// builds its own input, and config members left out are deliberate, to pin the defaults.
ImportCandidate candidate(std::string name, bool importable, std::string path = "") {
  ImportCandidate c;
  c.name = std::move(name);
  c.importable = importable;
  c.path = path.empty() ? "/vms/" + c.name : path;
  c.source = "vm-manager";
  return c;
}

// Importable candidates come first, then names compare without regard to case: plain byte order
// would put "Disk" before "alpha". "Alpha" can't be imported, so it ends up last although its name
// would sort first. Equal names fall back to the path.
TEST(FoundFolders, CardOrder) {
  std::vector<ImportCandidate> list = {candidate("Alpha", false), candidate("zeta", true), candidate("Disk", true, "/a"),
                                       candidate("beta", true), candidate("Disk", true, "/b"), candidate("alpha", true)};
  sort_import_candidates(list);
  std::vector<std::string> order;
  // Only the two "Disk" entries get their path appended, since the name alone couldn't show which
  // came first.
  for (const auto& c : list) order.push_back(c.name + (c.name == "Disk" ? c.path : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "beta", "Disk/a", "Disk/b", "zeta", "Alpha"}));
  EXPECT_EQ(candidate_source_chip("vm-manager"), "Virtual machine folder");
  // A source without a label of its own is shown as it came.
  EXPECT_EQ(candidate_source_chip("script"), "script");
}

// The pointer leads into `tiles`, so the vector must outlive it: bind the result of review_tiles
// to a variable first. Null means no tile has the key.
const FactTile* tile(const std::vector<FactTile>& tiles, const std::string& key) {
  for (const FactTile& t : tiles)
    if (t.key == key) return &t;
  return nullptr;
}

TEST(ImportReview, ProcessorTiles) {
  struct Case {
    const char* name;
    Json cpu;
    const char* value;
    const char* caption;
    std::vector<std::string> chips;
  };
  // The count is sockets × cores × threads, so 1 × 4 × 2 gives 8, but a topology lacking threads
  // gives 1, not 4. A product too large for a signed 64-bit number stops at its maximum,
  // 9223372036854775807. At most four flags get a chip each; six flags give four chips and one for
  // the remaining 2.
  const Case cases[] = {
      {"product", {{"sockets", 1}, {"cores", 4}, {"threads", 2}, {"model", "host"}}, "8 vCPUs", "host", {}},
      {"one", {{"sockets", 1}, {"cores", 1}, {"threads", 1}}, "1 vCPU", "Automatic model", {}},
      {"no threads", {{"sockets", 1}, {"cores", 4}, {"model", "auto"}}, "1 vCPU", "Automatic model", {}},
      {"fraction and huge", {{"sockets", 2.9}, {"cores", 18446744073709551615u}, {"threads", 1}},
       "9223372036854775807 vCPUs", "Automatic model", {}},
      {"six flags", {{"flags", {"a", "b", "c", "d", "e", "f"}}}, "1 vCPU", "Automatic model",
       {"a", "b", "c", "d", "2 more flags"}},
      {"five flags", {{"flags", {"a", "b", "c", "d", "e"}}}, "1 vCPU", "Automatic model", {"a", "b", "c", "d", "1 more flags"}},
      {"four flags", {{"flags", {"a", "b", "c", "d"}}}, "1 vCPU", "Automatic model", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    const auto tiles = review_tiles(Json{{"cpu", c.cpu}});
    const FactTile* cpu = tile(tiles, "cpu");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->value, c.value) << c.name;
    EXPECT_EQ(cpu->caption, c.caption) << c.name;
    EXPECT_EQ(cpu->chips, c.chips) << c.name;
  }
}

TEST(ImportReview, MachineFirmwareAndDevices) {
  struct Case {
    const char* name;
    Json config;
    const char* key;
    const char* title;
    const char* value;
    const char* caption;
  };
  // Each case looks at one tile and ignores the others the config yields. Keys count from 0 and
  // titles from 1, so "disk0" is "Disk 1". A lone network card is plain "Network"; with two,
  // "nic1" becomes "Network 2". File names are cut after the last slash or backslash. An explicit
  // but empty accelerator list leaves the caption empty rather than automatic.
  const Case cases[] = {
      {"auto accel", {{"machine", "q35"}, {"accel", {{"mode", "auto"}}}}, "machine", "Machine type", "q35",
       "Automatic accelerator"},
      {"explicit accel", {{"accel", {{"mode", "explicit"}, {"list", {"kvm", "tcg"}}}}}, "machine", "Machine type", "",
       "KVM → TCG"},
      {"empty accel", {{"accel", {{"mode", "explicit"}, {"list", Json::array()}}}}, "machine", "Machine type", "", ""},
      {"secure boot", {{"firmware", {{"kind", "uefi-secure"}}}, {"tpm", {{"enabled", true}}}}, "fw", "Firmware",
       "UEFI with Secure Boot", "TPM on"},
      {"bios", {{"firmware", {{"kind", "bios"}}}}, "fw", "Firmware", "BIOS", ""},
      {"memory", {{"memory_mib", 8192}}, "mem", "Memory", "8 GiB", ""},
      {"disk", {{"disks", {{{"file", "/vm/disk.qcow2"}, {"bus", "virtio"}, {"format", "qcow2"}}}}}, "disk0", "Disk 1",
       "disk.qcow2", "VirtIO · qcow2"},
      {"bare disk", {{"disks", {{{"file", "C:\\vm\\d.img"}}}}}, "disk0", "Disk 1", "d.img", ""},
      {"empty cd", {{"cdroms", {{{"bus", "sata"}}}}}, "cd0", "CD-ROM 1", "Empty", "SATA"},
      {"one nic", {{"nics", {{{"model", "e1000"}}}}}, "nic0", "Network", "e1000", ""},
      {"two nics", {{"nics", {{{"model", "a"}}, {{"model", "b"}}}}}, "nic1", "Network 2", "b", ""},
      {"display", {{"display", {{"device", "virtio-vga"}}}}, "display", "Display", "virtio-vga", ""},
  };
  for (const Case& c : cases) {
    const auto tiles = review_tiles(c.config);
    const FactTile* t = tile(tiles, c.key);
    // Stops the whole test, not just this case, because the lines below dereference the tile.
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->title, c.title) << c.name;
    EXPECT_EQ(t->value, c.value) << c.name;
    EXPECT_EQ(t->caption, c.caption) << c.name;
  }
  const auto forwards = review_tiles(Json{
      {"nics", {{{"forwards", {{{"host_port", 2222}, {"guest_port", 22}}, {{"host_addr", "0.0.0.0"}, {"host_port", 80}, {"guest_port", 8080}}}}}}}});
  EXPECT_EQ(tile(forwards, "nic0")->chips, (std::vector<std::string>{"127.0.0.1:2222 → 22", "0.0.0.0:80 → 8080"}));
}

TEST(ImportReview, MissingConfigGivesDefaultsOnly) {
  // A null config still yields the four basic tiles in a fixed order, which the indexes below rely
  // on.
  const auto tiles = review_tiles(Json());
  std::vector<std::string> keys;
  for (const auto& t : tiles) keys.push_back(t.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "mem", "machine", "fw"}));
  EXPECT_EQ(tiles[0].value, "1 vCPU");
  EXPECT_EQ(tiles[1].value, "0 MiB");
  EXPECT_EQ(tiles[3].value, "BIOS");
  // A display with an empty device adds no fifth tile.
  EXPECT_EQ(review_tiles(Json{{"display", {{"device", ""}}}}).size(), 4u);
}

TEST(ImportReview, ExtrasNotesAndUnrecognised) {
  // The 3 isn't text, so it is skipped without disturbing its neighbours.
  const Json config = {{"extra_devices", {"virtio-rng-pci", 3}}, {"smbios", {"type=1,serial=x"}}};
  EXPECT_EQ(extra_lines(config), (std::vector<std::string>{"-device virtio-rng-pci", "-smbios type=1,serial=x"}));
  EXPECT_EQ(json_text_items(Json{{"notes", {"a", 1, "b"}}}, "notes"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unrecognised_heading(1), "1 argument not recognised");
  EXPECT_EQ(unrecognised_heading(3), "3 arguments not recognised");
}

TEST(ImportRequests, Bodies) {
  // A blank name becomes "imported" and a blank folder leaves working_dir out. The command line
  // goes out untouched, with its continuation and final newline.
  EXPECT_EQ(command_request("   ", "qemu \\\n -m 1G\n", "  "),
            (Json{{"name", "imported"}, {"command_line", "qemu \\\n -m 1G\n"}}));
  EXPECT_EQ(command_request(" vm ", "q", " /srv/vms "),
            (Json{{"name", "vm"}, {"command_line", "q"}, {"working_dir", "/srv/vms"}}));

  // unknown_member stands for settings the page doesn't know: they must survive saving.
  const Json config = {{"name", "old"}, {"unknown_member", {1, 2}}};
  EXPECT_EQ(save_body(config, "qemu-system-x86_64", "  New  "),
            (Json{{"config", {{"name", "New"}, {"unknown_member", {1, 2}}}}, {"program", "qemu-system-x86_64"}}));
  // A blank name keeps the config's own, and an empty program is left out.
  EXPECT_EQ(save_body(config, "", " "), (Json{{"config", config}}));
  EXPECT_EQ(save_body(Json(), "", "n"), (Json{{"config", {{"name", "n"}}}}));
  // Neither object nor null: sent as it came, for the engine to refuse.
  EXPECT_EQ(save_body(Json::array({1}), "", "n"), (Json{{"config", Json::array({1})}}));
}

// What an import brings beyond its summary, as the card and the export's review
// put it, and what goes back once the user chose.
TEST(FolderImport, ExtrasShownAndWhatTheConfirmationSends) {
  ImportCandidate c;
  c.extra_args = {"-virtfs", "local,path=/home/u"};
  c.extra_devices = {"virtio-rng-pci"};
  c.shared_folders = {"/home/u"};
  c.outside_files = {"/dev/sdb"};
  c.open_forwards = {"0.0.0.0:2222 → 22", ":::80 → 80"};
  // The order is fixed: shared folders, outside files, arguments, devices. Open forwards are
  // missing here because they have their own label, checked below.
  EXPECT_EQ(card_extra_lines(candidate_extras(c)),
            (std::vector<std::string>{"Shares /home/u with the guest", "Uses /dev/sdb, outside its folder",
                                      "Extra arguments: -virtfs local,path=/home/u", "Extra device: virtio-rng-pci"}));
  EXPECT_EQ(card_extra_lines(candidate_extras(ImportCandidate{})), std::vector<std::string>{});
  EXPECT_EQ(open_forwards_label(c.open_forwards), "Let other computers reach 0.0.0.0:2222 → 22, :::80 → 80");

  const Json reply = {{"name", "Gift"},
                      {"notes", {"CD-ROM 1's disc /etc/passwd was left out: the export doesn't carry it."}},
                      {"extra_args", {"-fw_cfg", "name=opt/x,string=y", 7}},
                      {"extra_devices", {"virtio-rng-pci"}},
                      {"open_forwards", Json::array()},
                      {"shared_folders", {"/home/u"}}};
  const FolderReview review = folder_review(reply);
  EXPECT_EQ(review.name, "Gift");
  EXPECT_FALSE(review_is_empty(review));
  EXPECT_TRUE(review_is_empty(folder_review(Json{{"name", "Plain"}, {"notes", Json::array()}})));
  EXPECT_TRUE(review_is_empty(folder_review(Json{{"shared_folders", {"/h"}}}))) << "only with the arguments that share it";
  const std::vector<std::string> lines = extra_argument_lines(review.extras);
  // Arguments stay as separate lines, while a device gets its option in front. The 7 in the reply
  // was dropped.
  EXPECT_EQ(lines, (std::vector<std::string>{"-fw_cfg", "name=opt/x,string=y", "-device virtio-rng-pci"}));
  EXPECT_EQ(extra_arguments_heading(1), "1 extra argument isn't imported");
  // The count is of lines: an option and its value are two, the device is the third.
  EXPECT_EQ(extra_arguments_heading(lines.size()), "3 extra arguments aren't imported");
  EXPECT_NE(extra_arguments_body(review.extras).find("They share /home/u with the guest.\n\n-fw_cfg\n"), std::string::npos);

  // With both choices off, only the path is sent, although the review holds extras.
  EXPECT_EQ(folder_import_body("/x", review, false, false), (Json{{"path", "/x"}}));
  // With both on, arguments and devices return as separate lists. keep_open_forwards is sent even
  // though this review has no open forwards, and the shared folder isn't sent.
  EXPECT_EQ(folder_import_body("/x", review, true, true),
            (Json{{"path", "/x"},
                  {"extra_args", {"-fw_cfg", "name=opt/x,string=y"}},
                  {"extra_devices", {"virtio-rng-pci"}},
                  {"keep_open_forwards", true}}));
}

TEST(FolderImport, CaptionsAndFailures) {
  EXPECT_EQ(importing_caption("/exports/web"), "Importing web");
  // The name is whatever follows the last separator, so a trailing slash leaves it empty.
  EXPECT_EQ(importing_caption("/exports/web/"), "Importing ");
  EXPECT_EQ(importing_caption("D:\\exports\\db"), "Importing db");
  Job job;
  job.state = "done";
  // Without a message there is a fixed sentence. Otherwise the first letter is capitalised and a
  // full stop added, unless the message already ends in a mark such as "!".
  EXPECT_EQ(folder_import_failure_body(job), "The import stopped without saying why.");
  job.message = "disk copy failed";
  EXPECT_EQ(folder_import_failure_body(job), "Disk copy failed.");
  job.message = "stop!";
  EXPECT_EQ(folder_import_failure_body(job), "Stop!");
  EXPECT_EQ(reply_id(Json{{"id", "x"}}), "x");
  // An id that isn't text counts as none; the number is not converted.
  EXPECT_EQ(reply_id(Json{{"id", 1}}), std::nullopt);
}

}  // namespace
}  // namespace cv::import
