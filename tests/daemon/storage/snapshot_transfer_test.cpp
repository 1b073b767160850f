// Snapshots, clones and exports with real qemu-img, and real QEMU where a
// machine must start.

#include "storage_fixture.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

// One mebibyte into the guest's disk, where the tests that follow data put a marker byte. Every
// new write uses a value of its own (0x11 then 0x22, 0x44 then 0x55), so reading this one place
// tells which write a disk, overlay, clone or export holds.
constexpr std::int64_t kOffset = 1 << 20;

// The tests write the machine's files first and call start_engine after, so the engine finds "box"
// as it starts. From then on they act through the HTTP calls and judge the outcome both by the
// replies and by reading config, index and images straight from the disk.
class SnapshotsAndTransfers : public StorageTest {
 protected:
  // A stopped machine "box" with one qcow2 disk (and a raw one when asked).
  void make_box(bool raw_too = false) {
    // 1.5 GiB on purpose: the refused resize must print a fraction ("already 1.5 GiB"), and the
    // export manifest must give the size in bytes, 1536 << 20 = 1610612736.
    make_qcow2(vm_dir("box") / "disk0.qcow2", "1536M");
    json c = machine_with_disk("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9f01", vm_dir("box") / "disk0.qcow2");
    if (raw_too) {
      qemu_img({"create", "-q", "-f", "raw", (vm_dir("box") / "data.img").string(), "8M"});
      // The second entry of the list, which the snapshot refusal calls "disk 2": messages count
      // disks from 1, while the resize path counts drives from 0.
      c["disks"].push_back({{"id", "disk-00000002"}, {"file", (vm_dir("box") / "data.img").string()}, {"format", "raw"}});
    }
    write_machine(root, "box", c);
  }
  fs::path disk0() const { return vm_dir("box") / "disk0.qcow2"; }

  // Makes "box" a cloud image's machine: its seed names it "wonderland".
  void give_box_a_seed() {
    // Call this after make_box and before start_engine: it extends the stored configuration and
    // reuses its uuid below.
    json c = stored("box");
    c["cloud_init"] = {{"user", "alice"}, {"hostname", "wonderland"}};
    write_machine(root, "box", c);
    fs::create_directories(vm_dir("box") / "cloud-init");
    // The instance-id is the machine's own uuid, as ClonesGetASeedOfTheirOwn expects of a clone as
    // well. These two lines are what a clone must replace; user-data it must carry over byte for
    // byte.
    std::ofstream(vm_dir("box") / "cloud-init" / "meta-data")
        << "instance-id: \"" << c["uuid"].get<std::string>() << "\"\nlocal-hostname: \"wonderland\"\n";
    std::ofstream(vm_dir("box") / "cloud-init" / "user-data") << "#cloud-config\nusers:\n  - name: \"alice\"\n";
    std::ofstream(vm_dir("box") / "cloud-init" / "network-config") << "version: 2\n";
  }
  // The bytes a file takes on the disk, as the engine counts them.
  static std::int64_t allocated(const fs::path& p) {
    // st_blocks counts units of 512 bytes whatever the filesystem's block size: 8 blocks are 4096
    // bytes. Holes in a sparse image take none, so this is usually far below the virtual size. A
    // failed stat gives -1, which can't be mistaken for an empty file.
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
  }
};

TEST_F(SnapshotsAndTransfers, TakeListRevertDelete) {
  make_box();
  // Written before the first snapshot, so this is the value the revert must bring back.
  write_guest_bytes(disk0(), "qcow2", kOffset, 0x11);
  start_engine();
  EXPECT_EQ(ok("GET", "api/vms/box/snapshots"), json::array());

  json job = run_job("POST", "api/vms/box/snapshots", {{"tag", "before update"}});
  EXPECT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["kind"], "snapshot");
  EXPECT_EQ(job["title"], "Taking snapshot before update");
  EXPECT_EQ(job["result"], json({{"tag", "before update"}}));
  ASSERT_EQ(run_job("POST", "api/vms/box/snapshots", {{"tag", "-later"}})["state"], "done");
  json list = ok("GET", "api/vms/box/snapshots");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& s : list) {
    // Zero because the machine was stopped: a snapshot then holds disk contents and no memory
    // state.
    EXPECT_EQ(s["vm_size"], 0);
    EXPECT_EQ(s["date"].get<std::string>().size(), 20u);  // 2025-03-05T14:07:00Z
  }
  // Newest first. The dates are in whole seconds, so two quick snapshots may share one, hence
  // "greater or equal". Comparing them as text works because every field has a fixed width, from
  // the year down to the second.
  EXPECT_GE(list[0]["date"].get<std::string>(), list[1]["date"].get<std::string>());

  // Written after the snapshot, gone again after the revert.
  write_guest_bytes(disk0(), "qcow2", kOffset, 0x22);
  // The space in the tag travels as %20 in the path; the job's title must show it decoded.
  job = run_job("POST", "api/vms/box/snapshots/before%20update/revert");
  EXPECT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["title"], "Going back to before update");
  EXPECT_TRUE(guest_bytes_are(disk0(), "qcow2", kOffset, 0x11));

  job = run_job("DELETE", "api/vms/box/snapshots/before%20update");
  EXPECT_EQ(job["title"], "Deleting snapshot before update");
  list = ok("GET", "api/vms/box/snapshots");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["tag"], "-later");  // a tag like an option is one argv element

  // While it runs: listed through QMP, changes refused.
  EventWatch events(*engine);
  // The watch is opened before the start request, so the change to "running" can't slip by between
  // the two.
  ok("POST", "api/vms/box/actions/start");
  ASSERT_TRUE(events.wait_state("box", "running")) << events.recent();
  // The list was read while the machine was stopped. The running machine must give exactly the
  // same JSON, dates and sizes included, though it is read another way.
  EXPECT_EQ(ok("GET", "api/vms/box/snapshots"), list);
  // Compared as a whole object, so a reply with any further member, such as a "field", would fail
  // too.
  const json live = {{"error", "Stop the virtual machine first: snapshots live inside its disks."}};
  EXPECT_EQ(call("POST", "api/vms/box/snapshots", {{"tag", "x"}}).json(), live);
  EXPECT_EQ(call("POST", "api/vms/box/snapshots/-later/revert").json(), live);
  EXPECT_EQ(call("DELETE", "api/vms/box/snapshots/-later").json(), live);
  ok("POST", "api/vms/box/actions/stop");
}

// Every refusal of the snapshot, clone, export and drive calls, each with its
// text and field; none of them changes config.json.
TEST_F(SnapshotsAndTransfers, BadInputIsRefusedAndWritesNothing) {
  // With the raw disk present every snapshot of this machine is refused, yet the bad tags below
  // must still get their own 400 and field: the tag is judged before the disks, whose refusal is a
  // 409.
  make_box(true);
  // This folder exists and can be written to, so an export aimed at it can only be refused for its
  // format, and its staying empty at the end shows that nothing was begun.
  fs::create_directories(root.path / "out");
  start_engine();
  json raw_only = tiny_machine("Raw", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9f02");
  // Read after the engine has started, so the comparison is with the file as the running engine
  // has it.
  const std::string before = read_text_file(config_file("box"));
  // The two empty strings differ: an empty `error` skips the check of the text, while an empty
  // `field` demands that the reply names no field.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    json body;
    unsigned status;
    std::string error;
    std::string field;  // "" = none
  };
  const std::string out = (root.path / "out").string();
  // Values sit just past a limit where there is one: 129 characters against 128, 0 and 65537 GiB
  // against 1 to 65536. The tag of 100 emoji is within the 128 characters but takes 4 bytes each,
  // 400 in all, so only the byte limit can refuse it. Drive "0x1" must not be read as a
  // hexadecimal 1.
  std::vector<Case> cases{
      {"snapshot tag missing", "POST", "api/vms/box/snapshots", json::object(), 400, "Give the snapshot a name.", "tag"},
      {"snapshot tag blank", "POST", "api/vms/box/snapshots", {{"tag", "  "}}, 400, "Give the snapshot a name.", "tag"},
      {"snapshot tag long", "POST", "api/vms/box/snapshots", {{"tag", std::string(129, 'a')}}, 400,
       "Use at most 128 characters.", "tag"},
      {"snapshot tag over 255 bytes", "POST", "api/vms/box/snapshots", {{"tag", [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "\xF0\x9F\x98\x80";
         return t;
       }()}}, 400, "That name is too long for a disk snapshot; use fewer or simpler characters.", "tag"},
      {"snapshot tag control", "POST", "api/vms/box/snapshots", {{"tag", "a\tb"}}, 400,
       "A snapshot name can't hold control characters.", "tag"},
      {"snapshot tag digits", "POST", "api/vms/box/snapshots", {{"tag", "42"}}, 400,
       "Use a name with at least one letter.", "tag"},
      {"snapshot on a raw disk", "POST", "api/vms/box/snapshots", {{"tag", "ok"}}, 409,
       "Snapshots need qcow2 disks; disk 2 is raw.", ""},
      {"revert unknown", "POST", "api/vms/box/snapshots/nope/revert", json::object(), 404, "There's no snapshot nope.", ""},
      {"delete unknown", "DELETE", "api/vms/box/snapshots/nope", json::object(), 404, "There's no snapshot nope.", ""},
      {"revert a number", "POST", "api/vms/box/snapshots/1/revert", json::object(), 409,
       "qemu-img reads 1 as a snapshot number, so Corrivan can't tell which snapshot it is.", ""},
      {"clone blank", "POST", "api/vms/box/clone", {{"name", " "}, {"link", false}}, 400, "Give the clone a name.", "name"},
      {"clone name type", "POST", "api/vms/box/clone", {{"name", 5}}, 400, "", "name"},
      {"clone linked type", "POST", "api/vms/box/clone", {{"name", "C"}, {"linked", "yes"}}, 400, "", "linked"},
      {"export no folder", "POST", "api/vms/box/export", {{"dir", "relative"}, {"format", "qcow2"}}, 400,
       "Choose a folder you can write to.", "dir"},
      {"export missing folder", "POST", "api/vms/box/export", {{"dir", out + "/nope"}, {"format", "qcow2"}}, 400,
       "Choose a folder you can write to.", "dir"},
      {"export no format", "POST", "api/vms/box/export", {{"dir", out}, {"format", ""}}, 400, "Choose a disk format.",
       "format"},
      {"export unknown format", "POST", "api/vms/box/export", {{"dir", out}, {"format", "vhd"}}, 400,
       "Choose a disk format.", "format"},
      {"disk size", "POST", "api/vms/box/disks", {{"size_gib", 0}, {"format", "qcow2"}, {"bus", "virtio"}}, 400,
       "Choose a size of 1 to 65536 GiB.", "size_gib"},
      {"disk too big", "POST", "api/vms/box/disks", {{"size_gib", 65537}, {"format", "qcow2"}, {"bus", "virtio"}}, 400,
       "Choose a size of 1 to 65536 GiB.", "size_gib"},
      {"disk format", "POST", "api/vms/box/disks", {{"size_gib", 1}, {"format", "vmdk"}, {"bus", "virtio"}}, 400,
       "Choose qcow2 or raw for a new disk.", "format"},
      {"disk bus", "POST", "api/vms/box/disks", {{"size_gib", 1}, {"format", "raw"}, {"bus", "ide"}}, 400,
       "Connect it as virtio, sata, nvme, scsi or usb.", "bus"},
      {"resize no drive", "POST", "api/vms/box/disks/7/resize", {{"size_gib", 9}}, 404, "There's no drive 7.", ""},
      {"resize not a number", "POST", "api/vms/box/disks/0x1/resize", {{"size_gib", 9}}, 404, "There's no drive 0x1.", ""},
      {"resize shrink", "POST", "api/vms/box/disks/0/resize", {{"size_gib", 1}}, 400,
       "Disks only grow: this one is already 1.5 GiB.", "size_gib"},
      {"media no drive", "POST", "api/vms/box/cdroms/0/media", {{"file", nullptr}}, 404, "There's no drive 0.", ""},
      {"unknown machine", "POST", "api/vms/nobody/snapshots", {{"tag", "a"}}, 404, "There's no virtual machine nobody.", ""},
  };
  // All cases share one machine, so each depends on those before it having changed nothing.
  // Comparing config.json inside the loop names the very case that broke this.
  for (const auto& k : cases) {
    auto r = call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    json body = r.json();
    if (!k.error.empty()) {
      EXPECT_EQ(body.value("error", ""), k.error) << k.name;
    }
    EXPECT_EQ(body.value("field", ""), k.field) << k.name;
    EXPECT_EQ(read_text_file(config_file("box")), before) << k.name;
  }
  EXPECT_TRUE(fs::is_empty(root.path / "out"));
  // A refusal comes before a job is made: not even a failed one may be listed, whether the status
  // was 400, 404 or 409.
  EXPECT_EQ(engine->get("api/jobs").json(), json::array());
}

TEST_F(SnapshotsAndTransfers, LinkedCloneSharesAReadOnlyBaseAndBothStart) {
  make_box();
  write_guest_bytes(disk0(), "qcow2", kOffset, 0x33);
  start_engine();
  EventWatch events(*engine);
  json job = run_job("POST", "api/vms/box/clone", {{"name", "Box (copy)"}, {"link", true}});
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["title"], "Cloning Box");
  // The id comes from the name: "Box (copy)" is put in lower case, the space and bracket between
  // the words become one dash, and the closing bracket leaves none behind.
  ASSERT_EQ(job["result"], json({{"id", "box-copy"}}));
  EXPECT_TRUE(events.wait_state("box-copy", "stopped")) << events.recent();

  fs::path bases = root.data_home() / "corrivan" / "bases";
  json index = json::parse(read_text_file(bases / "index.json"));
  // One entry, since "box" has one disk. The key is the base's file name and the value lists the
  // ids of the machines whose disks rest on it.
  ASSERT_EQ(index.size(), 1u);
  const std::string base = index.begin().key();
  EXPECT_EQ(index[base], json({"box", "box-copy"}));
  // Read-only for everyone, the owner included: two machines read through this file, and a change
  // made for one would corrupt the other.
  EXPECT_EQ(mode_of(bases / base), 0444u);
  json copy = stored("box-copy");
  EXPECT_EQ(copy["name"], "Box (copy)");
  EXPECT_NE(copy["uuid"], stored("box")["uuid"]);
  fs::path copy_disk = copy["disks"][0]["file"].get<std::string>();
  EXPECT_EQ(copy_disk.parent_path(), vm_dir("box-copy"));
  // Cloning turns the source's disk into an overlay as well, under its old path. The marker was
  // written before that, so it now lies in the base, and reading it through either overlay proves
  // the whole chain.
  for (const fs::path& overlay : {disk0(), copy_disk}) {
    EXPECT_NE(qemu_img({"info", overlay.string()}).find("backing file: " + (bases / base).string()), std::string::npos);
    EXPECT_TRUE(guest_bytes_are(overlay, "qcow2", kOffset, 0x33));
    // A copy of an overlay (an export, a full clone) writes its base too: the
    // export's estimate counts both.
    EXPECT_EQ(ok("GET", "api/vms/" + std::string(overlay == copy_disk ? "box-copy" : "box") + "/transfer")["disk_bytes"],
              allocated(overlay) + allocated(bases / base));
  }

  // Both run at once: neither holds the other's disk, nor writes the base.
  const std::string base_bytes = read_text_file(bases / base);
  // The first machine is still running when the second starts; the stops come in a loop of their
  // own. Stopping each in turn here would hide a clash over disk locks.
  for (const char* id : {"box", "box-copy"}) {
    auto r = call("POST", std::string("api/vms/") + id + "/actions/start");
    ASSERT_EQ(r.status, 200u) << id << ": " << r.body;
    ASSERT_TRUE(events.wait_state(id, "running")) << events.recent();
  }
  for (const char* id : {"box", "box-copy"}) ok("POST", std::string("api/vms/") + id + "/actions/stop");
  // The whole content is compared, because the file's mode alone wouldn't show that nobody wrote
  // to it.
  EXPECT_EQ(read_text_file(bases / base), base_bytes);

  // The base stays while a machine uses it and goes with the last one.
  ok("DELETE", "api/vms/box?files=delete");
  EXPECT_TRUE(fs::exists(bases / base));
  // Deleting the source only takes its id off the list. The clone still reads its data through the
  // base, so the file must outlive the machine it came from.
  EXPECT_EQ(json::parse(read_text_file(bases / "index.json"))[base], json({"box-copy"}));
  ok("DELETE", "api/vms/box-copy?files=delete");
  EXPECT_FALSE(fs::exists(bases / base));

  auto refused = call("POST", "api/vms/nobody/clone", {{"name", "x"}});
  EXPECT_EQ(refused.status, 404u);
}

// A clone is another machine to cloud-init: its own instance-id and host name,
// so the guest makes its own host keys and machine id and takes its own name.
TEST_F(SnapshotsAndTransfers, ClonesGetASeedOfTheirOwn) {
  make_box();
  give_box_a_seed();
  const json source = stored("box");
  // Kept from before the engine started, to show at the end that cloning didn't rewrite the
  // source's own seed.
  const std::string source_meta = read_text_file(vm_dir("box") / "cloud-init" / "meta-data");
  start_engine();
  struct Case {
    const char* name;
    bool link;
    const char* id;
  };
  // A full and a linked clone, since both kinds need a new identity. The id made from the name
  // serves as the host name too: "Copy one" gives copy-one.
  for (const Case& k : {Case{"Copy one", false, "copy-one"}, Case{"Copy two", true, "copy-two"}}) {
    json job = run_job("POST", "api/vms/box/clone", {{"name", k.name}, {"link", k.link}});
    ASSERT_EQ(job["state"], "done") << job.dump();
    ASSERT_EQ(job["result"], json({{"id", k.id}}));
    const json copy = stored(k.id);
    const fs::path seed = vm_dir(k.id) / "cloud-init";
    EXPECT_EQ(read_text_file(seed / "meta-data"),
              "instance-id: \"" + copy["uuid"].get<std::string>() + "\"\nlocal-hostname: \"" + k.id + "\"\n")
        << k.name;
    EXPECT_NE(copy["uuid"], source["uuid"]) << k.name;
    // Only the host name changes here; the user "alice" stays.
    EXPECT_EQ(copy["cloud_init"], json({{"user", "alice"}, {"hostname", k.id}})) << k.name;
    // The user, password and keys are the original's; the seed disc holds the new identity.
    EXPECT_EQ(read_text_file(seed / "user-data"), read_text_file(vm_dir("box") / "cloud-init" / "user-data"));
    // A plain search through the image's bytes works because an ISO 9660 disc stores its files
    // uncompressed. It shows that the disc was built from the new meta-data and not copied from
    // the source.
    EXPECT_NE(read_text_file(seed / "seed.iso").find(copy["uuid"].get<std::string>()), std::string::npos) << k.name;
  }
  // The original stays who it was.
  EXPECT_EQ(read_text_file(vm_dir("box") / "cloud-init" / "meta-data"), source_meta);
  EXPECT_EQ(stored("box")["cloud_init"], source["cloud_init"]);
  EXPECT_EQ(stored("box")["uuid"], source["uuid"]);
}

TEST_F(SnapshotsAndTransfers, FullCloneIsIndependentAndLinkingNeedsNoSnapshots) {
  make_box();
  write_guest_bytes(disk0(), "qcow2", kOffset, 0x44);
  start_engine();
  // This snapshot stays for the rest of the test: it is what makes both linked requests below fail
  // with 409.
  ASSERT_EQ(run_job("POST", "api/vms/box/snapshots", {{"tag", "kept"}})["state"], "done");
  // Both spellings of the switch ask for a linked clone.
  for (const char* member : {"link", "linked"}) {
    auto linked = call("POST", "api/vms/box/clone", {{"name", "Linked"}, {member, true}});
    EXPECT_EQ(linked.status, 409u) << member;
    EXPECT_EQ(linked.json()["error"], "A linked clone needs a machine without snapshots; delete them or make a full copy.")
        << member;
  }

  json job = run_job("POST", "api/vms/box/clone", {{"name", "Box"}, {"link", false}});
  ASSERT_EQ(job["state"], "done") << job.dump();
  ASSERT_EQ(job["result"], json({{"id", "box-2"}}));  // the id is taken: -2
  // A finished copy must have counted its progress right up to the total, or a progress bar would
  // stop short.
  EXPECT_EQ(job["bytes_total"], job["bytes_done"]);
  fs::path copy = stored("box-2")["disks"][0]["file"].get<std::string>();
  EXPECT_EQ(qemu_img({"info", copy.string()}).find("backing file"), std::string::npos);
  // The source changes after the copy was made. A clone still tied to it would read 0x55 here
  // instead of 0x44.
  write_guest_bytes(disk0(), "qcow2", kOffset, 0x55);
  EXPECT_TRUE(guest_bytes_are(copy, "qcow2", kOffset, 0x44));
  // No index means no base was ever recorded, neither by the refused linked clones nor by the full
  // one.
  EXPECT_FALSE(fs::exists(root.data_home() / "corrivan" / "bases" / "index.json"));
}

TEST_F(SnapshotsAndTransfers, ExportWritesItsFolderAndACancelledOneLeavesNothing) {
  make_box();
  std::ofstream(vm_dir("box") / "nvram.fd") << "nvram";
  write_guest_bytes(disk0(), "qcow2", kOffset, 0x66);
  fs::path out = root.path / "exports";
  fs::create_directories(out);
  start_engine();

  json formats = ok("GET", "api/vms/box/transfer");
  ASSERT_EQ(formats["formats"].size(), 5u);
  EXPECT_EQ(formats["formats"][0], json({{"id", "qcow2"}, {"about", "QEMU's own format: compact, can be compressed"}}));
  EXPECT_GT(formats["disk_bytes"].get<std::int64_t>(), 0);

  json job = run_job("POST", "api/vms/box/export", {{"dir", out.string()}, {"format", "vmdk"}, {"compress", false}});
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["title"], "Exporting Box");
  // The folder is named after the machine's id with "-export" added; when that is taken, a number
  // follows, as the next export's "box-export-2" shows.
  fs::path dir = out / "box-export";
  EXPECT_EQ(job["result"], json({{"dir", dir.string()}}));
  json manifest = json::parse(read_text_file(dir / "corrivan-export.json"));
  EXPECT_EQ(manifest["format_version"], 1);
  EXPECT_EQ(manifest["name"], "Box");
  EXPECT_EQ(manifest["disks"], json({{{"file", "disk0.vmdk"}, {"format", "vmdk"}, {"virtual_size", std::int64_t{1536} << 20}}}));
  // The exported configuration names its disk by bare file name, not by the path in the library,
  // so it still fits after the folder is moved to another place or host.
  EXPECT_EQ(manifest["config"]["disks"][0]["file"], "disk0.vmdk");
  EXPECT_EQ(read_text_file(dir / "nvram.fd"), "nvram");
  EXPECT_TRUE(guest_bytes_are(dir / "disk0.vmdk", "vmdk", kOffset, 0x66));
  // A second export goes into a folder of its own.
  ASSERT_EQ(run_job("POST", "api/vms/box/export", {{"dir", out.string()}, {"format", "qcow2"}, {"compress", true}})["result"],
            json({{"dir", (out / "box-export-2").string()}}));

  // A disk with plenty of random data compresses slowly enough to be cancelled half-way.
  fs::path big = root.path / "big.qcow2";
  fs::path noise = root.path / "noise.raw";
  run_tool({"dd", "if=/dev/urandom", "of=" + noise.string(), "bs=1M", "count=256", "status=none"});
  qemu_img({"convert", "-q", "-f", "raw", "-O", "qcow2", noise.string(), big.string()});
  fs::remove(noise);
  // The engine is running, so the disk is swapped through its own config call and not by writing
  // config.json behind its back.
  json c = stored("box");
  c["disks"][0]["file"] = big.string();
  ASSERT_EQ(ok("PUT", "api/vms/box/config", c)["ok"], true);
  // Uses ok and not run_job, which would wait for the job to end and leave nothing to cancel.
  json started = ok("POST", "api/vms/box/export", {{"dir", out.string()}, {"format", "qcow2"}, {"compress", true}});
  const std::string id = started["id"];
  auto end = std::chrono::steady_clock::now() + 60s;
  // The output file appearing shows that the job is past its preparation and has something to
  // clean up. Cancelling earlier might pass without testing that.
  while (std::chrono::steady_clock::now() < end && !fs::exists(out / "box-export-3" / "disk0.qcow2"))
    std::this_thread::sleep_for(20ms);
  json cancelled = ok("POST", "api/jobs/" + id + "/cancel");
  EXPECT_EQ(wait_job(cancelled)["state"], "cancelled");
  EXPECT_FALSE(fs::exists(out / "box-export-3"));
  // Just the two finished exports, box-export and box-export-2. Counting the entries also catches
  // leftovers under some other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

// A folder on another filesystem (tmpfs), removed with the test.
struct OtherFilesystem {
  OtherFilesystem() {
    // On Linux /dev/shm is a tmpfs, apart from the filesystem of an ordinary test root. A rename
    // can't cross that border (it fails with EXDEV), so moving a disk to the bases there takes a
    // copy.
    path = make_test_root("other-fs", "/dev/shm");
  }
  ~OtherFilesystem() {
    // The error goes into `ec` because an exception leaving a destructor would end the whole test
    // program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST_F(SnapshotsAndTransfers, CloneAndExportAcrossFilesystems) {
  OtherFilesystem other;
  // The disk lies outside the machine's folder, on the tmpfs, while the bases are kept under the
  // data home.
  fs::path disk = other.path / "disk0.qcow2";
  make_qcow2(disk);
  write_guest_bytes(disk, "qcow2", kOffset, 0x77);
  write_machine(root, "box", machine_with_disk("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9f03", disk));
  start_engine();

  json job = run_job("POST", "api/vms/box/clone", {{"name", "Copy"}, {"link", true}});
  ASSERT_EQ(job["state"], "done") << job.dump();
  json index = json::parse(read_text_file(root.data_home() / "corrivan" / "bases" / "index.json"));
  fs::path base = root.data_home() / "corrivan" / "bases" / index.begin().key();
  EXPECT_EQ(mode_of(base), 0444u);
  EXPECT_TRUE(guest_bytes_are(disk, "qcow2", kOffset, 0x77));  // an overlay over the moved base now
  EXPECT_NE(qemu_img({"info", disk.string()}).find("backing file: " + base.string()), std::string::npos);

  // Exports the clone, so the data is read through its overlay and the base and then written back
  // across the border. Compression is asked for although raw images have none, and the export must
  // still succeed. A raw disk is named .img.
  job = run_job("POST", "api/vms/copy/export", {{"dir", other.path.string()}, {"format", "raw"}, {"compress", true}});
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_TRUE(guest_bytes_are(other.path / "copy-export" / "disk0.img", "raw", kOffset, 0x77));
  EXPECT_TRUE(fs::exists(other.path / "copy-export" / "corrivan-export.json"));
}

TEST_F(SnapshotsAndTransfers, AFailedSnapshotTakesBackTheOnesMade) {
  // The disk that will fail, b.qcow2, is listed second, so that there is a first disk whose
  // snapshot has to be taken back.
  make_qcow2(vm_dir("box") / "a.qcow2");
  make_qcow2(vm_dir("box") / "b.qcow2");
  json c = machine_with_disk("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9f04", vm_dir("box") / "a.qcow2");
  c["disks"].push_back({{"id", "disk-00000002"}, {"file", (vm_dir("box") / "b.qcow2").string()}, {"format", "qcow2"}});
  write_machine(root, "box", c);
  start_engine();
  // Another program holds the second disk open for writing: its snapshot fails.
  std::string holder_disk = (vm_dir("box") / "b.qcow2").string();
  // qemu-io opens the image for writing and keeps it open while it sleeps. Its sleep counts
  // milliseconds, so 60000 is one minute.
  std::vector<std::string> argv{"qemu-io", "-f", "qcow2", "-c", "sleep 60000", holder_disk};
  std::vector<char*> args;
  // posix_spawnp wants pointers to writable characters, ended by a null. These point into the
  // strings of `argv`, which must stay unchanged as long as `args` may be used for another start.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t holder = -1;
  ASSERT_EQ(::posix_spawnp(&holder, "qemu-io", nullptr, nullptr, args.data(), environ), 0);
  auto end = std::chrono::steady_clock::now() + 60s;
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < end) {
    // qemu-io gives up when it opens the disk while a reader (this loop's own
    // qemu-img, or the engine's) holds it for a moment: start it again then.
    if (::waitpid(holder, nullptr, WNOHANG) == holder) {
      // waitpid has already collected the old process, so `holder` takes the new process id, and
      // the kill and wait further down reach the one that is alive.
      ASSERT_EQ(::posix_spawnp(&holder, "qemu-io", nullptr, nullptr, args.data(), environ), 0);
      std::this_thread::sleep_for(100ms);
    }
    // Here a refusal is the good sign: qemu-img can't open an image that another process is
    // writing to, and its message names the "write" lock.
    held = qemu_img({"info", holder_disk}).find("\"write\" lock") != std::string::npos;
    if (!held) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(held) << "qemu-io didn't take the disk's write lock";

  json job = run_job("POST", "api/vms/box/snapshots", {{"tag", "both"}});
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(job["state"], "failed");
  // The job must pass on the reason qemu-img gave, which also shows that it failed over the lock
  // and not over something else.
  EXPECT_NE(job.value("message", "").find("lock"), std::string::npos) << job.dump();
  // Read only once the holder is dead. An empty output means a.qcow2 has no snapshots, since
  // qemu-img prints not even a heading then. The engine's list, asked for next, must agree.
  EXPECT_EQ(qemu_img({"snapshot", "-l", (vm_dir("box") / "a.qcow2").string()}), "");
  EXPECT_EQ(ok("GET", "api/vms/box/snapshots"), json::array());
}

}  // namespace
}  // namespace cvtest
