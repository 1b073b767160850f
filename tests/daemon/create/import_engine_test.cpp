// Imports against the real engine and QEMU: found folders, a saved command
// line, and exported folders, each ending as a machine that starts.

#include "daemon/create/create_fixture.hpp"

#include <tuple>

#include <sys/statvfs.h>

#include <set>

namespace cvtest {
namespace {

using nlohmann::json;

// Drives the engine through its API on the ways a machine comes in: folders found below ~/VMs, a
// command line read into a configuration and then saved, and folders laid out like an export. A
// test writes its files below the root's home, starts the engine, sends requests and compares what
// the library stored, often starting and stopping the machine as the last proof. Found folders and
// saved configurations answer with the new id directly, while folder imports and exports run as
// jobs whose result has to be waited for. The helpers look up a scan result by name and build an
// export folder that can be imported more than once.
class ImportTest : public NewMachineTest {
 protected:
  // Returns the first entry with this name, or a null value when there is none. Callers keep the
  // result in a non-const value, so indexing a null one gives null again, which fails the
  // comparison that follows instead of ending the test program.
  json candidate(const json& list, const std::string& name) {
    for (const auto& c : list)
      if (c.value("name", "") == name) return c;
    return json();
  }

  // An export as another computer would send it: disk0.qcow2 of `size` and a
  // manifest whose configuration is `config` with that disk as its first.
  fs::path hand_made_export(const std::string& folder, json config, const std::string& size = "16M") {
    const fs::path dir = root.home() / folder;
    // This has to come before the manifest is written: an ofstream creates no folders, and nothing
    // else here makes `dir`.
    make_qcow2(dir / "disk0.qcow2", size);
    // Inserting by iterator needs an array and throws on a null value, so a configuration without
    // disks gets an empty one first. `config` is a copy, so the caller's own stays as it was for
    // later comparisons.
    if (!config.contains("disks")) config["disks"] = json::array();
    // The carried disk goes in front and pushes the configuration's own disks back by one. A
    // configuration that came with one disk ends up with two, and its own is then "Disk 2" in the
    // review's notes.
    config["disks"].insert(config["disks"].begin(), json{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"bus", "virtio"}});
    std::ofstream(dir / "corrivan-export.json")
        << json{{"format_version", 1}, {"name", config.value("name", "")}, {"config", config},
                {"disks", {{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"virtual_size", 0}}}}}.dump();
    return dir;
  }
};

// Lays out five folders below ~/VMs, of which three are candidates and two of those can be
// imported. The imports that follow show that a card's promise holds: what it calls importable is
// stored and what it refuses is refused with the same words.
TEST_F(ImportTest, FoundFoldersBecomeCandidatesAndOneImportsAndStarts) {
  const fs::path vms = root.home() / "VMs";
  // A folder of another library: config.json with its disk beside it.
  json alpha = tiny_machine("Alpha", "11111111-1111-4111-8111-111111111111");
  // The disk is named relative to its folder, as it would be in a library that was moved or
  // copied. The stored configuration must name it by its full path, which is checked after the
  // import.
  alpha["disks"] = {{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"bus", "virtio"}}};
  alpha["memory_mib"] = 128;
  fs::create_directories(vms / "alpha");
  std::ofstream(vms / "alpha" / "config.json") << alpha.dump();
  make_qcow2(vms / "alpha" / "disk0.qcow2", "16M");
  // A folder with a start script, two levels down.
  fs::create_directories(vms / "old" / "beta");
  // The script changes to its own folder first, so the relative beta.img means the file beside it.
  // -m 1G and -smp 2 are what the card shows as "2 vCPUs" and "1 GiB", and -hda gives the disk
  // without naming a format.
  std::ofstream(vms / "old" / "beta" / "run.sh")
      << "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nexec qemu-system-x86_64 -name Beta -m 1G -smp 2 \\\n  -hda beta.img \"$@\"\n";
  std::ofstream(vms / "old" / "beta" / "beta.img") << std::string(1 << 20, '\0');
  // Its disk is gone.
  json gamma = tiny_machine("Gamma", "33333333-3333-4333-8333-333333333333");
  // The three braces matter: the innermost pair is a key with its value, the next makes an object
  // of it and the outer one an array of one disk. With one brace fewer, "disks" would be an
  // object.
  gamma["disks"] = {{{"file", "/nowhere/gamma.qcow2"}}};
  fs::create_directories(vms / "gamma");
  std::ofstream(vms / "gamma" / "config.json") << gamma.dump();
  // A script that runs no QEMU, a linked folder, and an ordinary folder: none of them count.
  fs::create_directories(vms / "notes");
  std::ofstream(vms / "notes" / "backup.sh") << "#!/bin/sh\nrsync -a . /backup\n";
  // Following this link would find Alpha's config.json a second time and make the scan's count 4
  // instead of 3.
  fs::create_directory_symlink(vms / "alpha", vms / "alpha-link");
  start_engine();

  json found = ok("GET", "api/import/scan");
  // The loop below looks only for the names it expects, so this count is what shows that the notes
  // folder and the link were passed over.
  ASSERT_EQ(found.size(), 3u) << found.dump();
  struct Expect {
    const char* name;
    fs::path path;
    bool importable;
    const char* summary;
    const char* reason;
  };
  // \xC2\xB7 is a middle dot in UTF-8, and the space after it ends the hex escape. A null reason
  // stands for a card without one and is compared as an empty string. Alpha's 128 MiB was set
  // above, while Gamma shows the 64 MiB that tiny_machine gives.
  const Expect expected[] = {
      {"Alpha", vms / "alpha", true, "1 vCPU \xC2\xB7 128 MiB \xC2\xB7 1 disk", nullptr},
      {"Beta", vms / "old" / "beta", true, "2 vCPUs \xC2\xB7 1 GiB \xC2\xB7 1 disk", nullptr},
      {"Gamma", vms / "gamma", false, "1 vCPU \xC2\xB7 64 MiB \xC2\xB7 1 disk", "Disk /nowhere/gamma.qcow2 is missing."},
  };
  for (const auto& e : expected) {
    json c = candidate(found, e.name);
    ASSERT_FALSE(c.is_null()) << e.name << " in " << found.dump();
    EXPECT_EQ(c["source"], "vm-manager");
    EXPECT_EQ(c["path"], e.path.string());
    EXPECT_EQ(c["importable"], e.importable) << e.name;
    EXPECT_EQ(c.value("summary", ""), e.summary) << e.name;
    EXPECT_EQ(c.value("reason", ""), e.reason ? e.reason : "") << e.name;
  }

  // The two refusals differ: a folder that was found but can't be imported is a conflict, 409,
  // with the reason from its card, while a folder that holds no machine is a bad request, 400,
  // that points at the path field.
  auto refused = call("POST", "api/import/vm-manager", {{"path", (vms / "gamma").string()}});
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.json().value("error", ""), "Disk /nowhere/gamma.qcow2 is missing.");
  auto unknown = call("POST", "api/import/vm-manager", {{"path", (vms / "notes").string()}});
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.json().value("field", ""), "path");

  json imported = ok("POST", "api/import/vm-manager", {{"path", (vms / "alpha").string()}});
  const std::string id = imported.value("id", "");
  ASSERT_EQ(id, "alpha");
  json config = stored(id);
  EXPECT_EQ(config["disks"][0]["file"], (vms / "alpha" / "disk0.qcow2").string()) << "the disk stays where it was";
  EXPECT_NE(config["uuid"], alpha["uuid"]);
  start_and_stop(id);

  // The scan is current again: the folder is now this library's.
  json again = candidate(ok("GET", "api/import/scan"), "Alpha");
  EXPECT_EQ(again["importable"], false);
  EXPECT_EQ(again.value("reason", ""), "Corrivan already has it as Alpha.");

  json beta = ok("POST", "api/import/vm-manager", {{"path", (vms / "old" / "beta").string()}});
  json beta_config = stored(beta.value("id", ""));
  EXPECT_EQ(beta_config["disks"][0]["file"], (vms / "old" / "beta" / "beta.img").string());
  // Neither the script nor the test named a format, so this one comes from looking at the file,
  // which is 1 MiB of zeros with no image header.
  EXPECT_EQ(beta_config["disks"][0]["detected_format"], "raw");
}

// Each found folder once, in the order of the folders' names, however the scan shares
// out its work: an image folder inside ~/VMs comes first, being looked in first, and is
// not met again below ~/VMs; a machine folder's own sub-folders are its parts.
TEST_F(ImportTest, FoundFoldersComeOnceEachInTheOrderOfTheirFolders) {
  const fs::path vms = root.home() / "VMs";
  // Writes a folder that counts as a machine with as little as possible. The empty disk list means
  // that no missing disk can come into the result.
  auto machine = [](const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    json c = tiny_machine(name, "");
    c["disks"] = json::array();
    std::ofstream(dir / "config.json") << c.dump();
  };
  // Both lists are filled in the order the scan should answer in: `shelf` for the image folder,
  // `rest` for what is below ~/VMs otherwise. That makes 40 paths in the first and 40 + 20 + 1 =
  // 61 in the second.
  std::vector<std::string> shelf, rest;
  for (int i = 0; i < 40; ++i) {
    // The leading zero keeps the order of names equal to the order of the loop: m02 sorts before
    // m10, but m2 would sort after it.
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    machine(vms / "a-old" / ("m" + n), "Old " + n);
    rest.push_back((vms / "a-old" / ("m" + n)).string());
    machine(vms / "b-shelf" / ("s" + n), "Shelf " + n);
    shelf.push_back((vms / "b-shelf" / ("s" + n)).string());
  }
  for (int i = 0; i < 20; ++i) {
    // The conditional has to become a std::string before it is added, since "r" and its result are
    // both plain character pointers, which can't be added to each other.
    const fs::path dir = vms / "c-scripts" / ("r" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "run.sh") << "#!/bin/sh\nqemu-system-x86_64 -m 64 -nodefaults\n";
    std::ofstream(dir / "notes.txt") << "a script beside its notes\n";
    fs::create_directories(vms / "c-scripts" / ("plain" + std::to_string(i)));  // nothing to find
    rest.push_back(dir.string());
  }
  machine(vms / "d-machine", "Parts");
  machine(vms / "d-machine" / "inner", "Not found");
  rest.push_back((vms / "d-machine").string());
  start_engine();
  // b-shelf lies below ~/VMs as well, so it can be reached in two ways. Looking in it first moves
  // its 40 machines ahead of a-old, although a-old comes first by name.
  ok("PUT", "api/settings", {{"image_folders", {(vms / "b-shelf").string()}}});

  std::vector<std::string> expected = shelf, paths;
  expected.insert(expected.end(), rest.begin(), rest.end());
  const json found = ok("GET", "api/import/scan");
  for (const auto& c : found) paths.push_back(c.value("path", ""));
  // Comparing the whole lists checks order, repeats and extras at once: a shelf machine met twice,
  // a plain folder or d-machine/inner would each make the list longer than 101.
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(candidate(found, "Old 07")["path"], (vms / "a-old" / "m07").string());
}

// Names are compared as the library holds them now: a machine renamed since it came
// holds its new name (in any case) and frees its old one. A name from outside loses
// the bidirectional controls that would show it reordered.
TEST_F(ImportTest, NamesAreTheLibrarysAsTheyAreNowAndShowAsWritten) {
  start_engine();
  json config = tiny_machine("Alpha", "");
  config.erase("uuid");
  ASSERT_EQ(ok("POST", "api/vms/import-config", {{"config", config}}).value("id", ""), "alpha");
  // Only the name changes here. The machine keeps the id "alpha" it was given when it came in,
  // which matters for the ids expected further down.
  json renamed = stored("alpha");
  renamed["name"] = "Beta";
  ASSERT_EQ(ok("PUT", "api/vms/alpha/config", renamed).value("ok", false), true);
  config["name"] = "BETA";
  // A configuration whose name is taken is refused, so that the user can choose another. A folder
  // import, below, takes the next free name instead.
  const auto taken = call("POST", "api/vms/import-config", {{"config", config}});
  EXPECT_EQ(taken.status, 400u) << taken.body;
  EXPECT_EQ(taken.json().value("error", ""), "There's already a virtual machine called BETA.");
  // An export named as both: "Beta" is taken, "Alpha" free again.
  for (const auto& [sent, name, id] : {std::tuple{"Beta", "Beta 2", "beta-2"}, std::tuple{"Alpha", "Alpha", "alpha-2"}}) {
    // Name and id are checked for being free separately. "Beta" is taken, so the machine becomes
    // "Beta 2" and its id follows as beta-2. "Alpha" is free as a name, but the renamed machine
    // still holds the id alpha, so the new one gets alpha-2.
    const json done = run_job("POST", "api/import/folder",
                              {{"path", hand_made_export(std::string("sent-") + sent, tiny_machine(sent, "")).string()}});
    ASSERT_EQ(done.value("state", ""), "done") << done.dump();
    EXPECT_EQ(done["result"].value("name", ""), name);
    EXPECT_EQ(done["result"].value("id", ""), id);
  }

  // These are U+202E, U+2066 and U+2069 in UTF-8. Keeping them in strings of their own also ends
  // each hex escape: written straight before "fdp", the \xAE would take the f and the d as further
  // hex digits.
  const std::string rlo = "\xE2\x80\xAE", isolate = "\xE2\x81\xA6", pop = "\xE2\x81\xA9";
  // The space in front goes as well as the controls, while the one inside the name stays, which
  // leaves "Report txt.exe".
  config["name"] = " Report " + rlo + "txt.exe" + isolate + pop;
  const std::string id = ok("POST", "api/vms/import-config", {{"config", config}}).value("id", "");
  EXPECT_EQ(stored(id).value("name", ""), "Report txt.exe");
  const json parsed = ok("POST", "api/import/command",
                         {{"name", ""}, {"command_line", "qemu-system-x86_64 -name 'Invoice " + rlo + "fdp.exe' -m 128"}});
  EXPECT_EQ(parsed["config"].value("name", ""), "Invoice fdp.exe");
}

TEST_F(ImportTest, APastedCommandLineIsSavedOnceAndStarts) {
  start_engine();
  const fs::path dir = root.home() / "box";
  make_qcow2(dir / "disk.qcow2", "16M");
  // The text keeps its backslash and line break, as a paste from a shell would. A -name in the
  // line wins over the "name" field, which serves only when the line has none, as in the Window
  // box test. The relative disk.qcow2 is looked up in working_dir.
  json parsed = ok("POST", "api/import/command",
                   {{"name", "imported"},
                    {"command_line", "qemu-system-x86_64 -name 'Pasted box' -machine pc -accel tcg -m 128 \\\n"
                                     "  -drive file=disk.qcow2,if=virtio,format=qcow2 -vnc :3 -no-hpet\n"},
                    {"working_dir", dir.string()}});
  EXPECT_EQ(parsed["config"]["name"], "Pasted box");
  EXPECT_EQ(parsed["program"], "qemu-system-x86_64");
  // json({"-no-hpet"}) is an array of one string, not the string itself. The other options, -vnc
  // among them, were understood and so are not listed.
  EXPECT_EQ(parsed["unrecognised"], json({"-no-hpet"}));
  EXPECT_TRUE(ok("GET", "api/vms").empty()) << "reading a command line saves nothing";

  json body = {{"config", parsed["config"]}, {"program", parsed["program"]}};
  // Only the folder in front of the program's name differs from the body that is accepted below,
  // so it is the path that gets refused.
  auto bad_program = call("POST", "api/vms/import-config", {{"config", parsed["config"]}, {"program", "/opt/x/qemu-system-x86_64"}});
  EXPECT_EQ(bad_program.status, 400u);
  EXPECT_EQ(bad_program.json().value("field", ""), "program");
  auto not_object = call("POST", "api/vms/import-config", {{"config", "qemu"}});
  EXPECT_EQ(not_object.json().value("field", ""), "config");

  json saved = ok("POST", "api/vms/import-config", body);
  ASSERT_EQ(saved.value("id", ""), "pasted-box");
  // A second click on save makes no second machine.
  auto twice = call("POST", "api/vms/import-config", body);
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.json().value("error", ""), "There's already a virtual machine called Pasted box.");
  EXPECT_EQ(twice.json().value("field", ""), "name");
  EXPECT_EQ(ok("GET", "api/vms").size(), 1u);

  json config = stored("pasted-box");
  EXPECT_EQ(config["disks"][0]["file"], (dir / "disk.qcow2").string());
  // The pasted line has neither a disk id nor a uuid, so both were made on the way into the
  // library.
  EXPECT_TRUE(config["disks"][0]["id"].is_string());
  EXPECT_TRUE(config["uuid"].is_string());
  // The body held only the configuration and the program, so the option that wasn't recognised
  // travelled inside the configuration. Nothing the user pasted gets lost between reading and
  // saving.
  EXPECT_EQ(config["extra_args"], json({"-no-hpet"}));
  start_and_stop("pasted-box");
}

TEST_F(ImportTest, AnExportImportsBackToAnEqualMachine) {
  json original = machine_with_disk("Roundtrip", "44444444-4444-4444-8444-444444444444",
                                    root.data_home() / "corrivan" / "vms" / "roundtrip" / "disk0.qcow2");
  original["notes"] = "kept as it was";
  // The machine and its disk are in place before the engine starts, so it is part of the library
  // from the beginning. The bytes written into the disk are what later shows that the contents
  // came along and not just the configuration.
  write_machine(root, "roundtrip", original);
  make_qcow2(vm_dir("roundtrip") / "disk0.qcow2", "16M");
  write_guest_bytes(vm_dir("roundtrip") / "disk0.qcow2", "qcow2", 4096, 0x42);
  start_engine();
  const fs::path out = root.home() / "exports";
  fs::create_directories(out);
  json exported = run_job("POST", "api/vms/roundtrip/export", {{"dir", out.string()}, {"format", "qcow2"}, {"compress", false}});
  ASSERT_EQ(exported.value("state", ""), "done") << exported.dump();
  // The engine chooses the folder's name below `out`, so the import has to take it from the job's
  // result.
  const std::string folder = exported["result"]["dir"];

  json job = run_job("POST", "api/import/folder", {{"path", folder}});
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["kind"], "import");
  EXPECT_EQ(job["title"], "Importing Roundtrip");
  const std::string id = job["result"]["id"];
  // Its name is taken by the machine it came from: the library never shows one name twice.
  EXPECT_EQ(id, "roundtrip-2");
  EXPECT_EQ(job["result"].value("name", ""), "Roundtrip 2");
  json before = stored("roundtrip"), after = stored(id);
  EXPECT_EQ(after.value("name", ""), "Roundtrip 2");
  // The name, the uuid, the disk's id and its file are the fields that must differ. Each is
  // checked on its own and then evened out or erased, so that the comparison at the end covers the
  // rest, such as the notes. The checks have to stay ahead of the erasing.
  after["name"] = before["name"];
  EXPECT_NE(after["uuid"], before["uuid"]) << "the original still has its uuid";
  EXPECT_NE(after["disks"][0]["id"], before["disks"][0]["id"]);
  EXPECT_EQ(fs::path(after["disks"][0]["file"].get<std::string>()).parent_path(), vm_dir(id));
  EXPECT_TRUE(guest_bytes_are(after["disks"][0]["file"].get<std::string>(), "qcow2", 4096, 0x42));
  // Looping over pointers changes `before` and `after` themselves; a loop over the values would
  // erase the fields from copies.
  for (json* c : {&before, &after}) {
    c->erase("uuid");
    (*c)["disks"][0].erase("id");
    (*c)["disks"][0].erase("file");
  }
  EXPECT_EQ(after, before);
  start_and_stop(id);
}

TEST_F(ImportTest, AnExportNamingFilesOutsideItselfIsRefused) {
  start_engine();
  const fs::path outside = root.home() / "secret.qcow2";
  // The image is real and lies where the cases point: from home/bad-1, "../secret.qcow2" leads
  // straight to it. A refusal can then only come from where the file is, not from its being
  // missing or unreadable.
  make_qcow2(outside, "16M");
  struct Bad {
    const char* what;
    std::function<void(const fs::path&)> make;
    // Null where the message goes on to details the test leaves open; then only its beginning is
    // compared.
    const char* message;
  };
  // Names the same file in the configuration and in the export's own disk list, so the two agree
  // and the file itself is the only thing left to object to.
  auto manifest = [](const fs::path& dir, const std::string& file) {
    json config = tiny_machine("Bad", "55555555-5555-4555-8555-555555555555");
    config["disks"] = {{{"file", file}, {"format", "qcow2"}}};
    std::ofstream(dir / "corrivan-export.json")
        << json{{"format_version", 1}, {"name", "Bad"}, {"config", config},
                {"disks", {{{"file", file}, {"format", "qcow2"}, {"virtual_size", 16 << 20}}}}}.dump();
  };
  const Bad cases[] = {
      {"a path out of the folder", [&](const fs::path& d) { manifest(d, "../secret.qcow2"); },
       "The export names a disk Corrivan won't read: ../secret.qcow2."},
      {"a link to a file elsewhere",
       [&](const fs::path& d) {
         fs::create_symlink(outside, d / "disk0.qcow2");
         manifest(d, "disk0.qcow2");
       },
       "The export names a disk Corrivan won't read: disk0.qcow2."},
      {"an image over a host file",
       [&](const fs::path& d) {
         // The image is in the folder and is no link, but reading it would read through to its
         // backing file outside.
         qemu_img({"create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", outside.string(), (d / "disk0.qcow2").string()});
         manifest(d, "disk0.qcow2");
       },
       nullptr},
      {"no manifest", [](const fs::path&) {}, "That folder isn't one Corrivan exported: it has no corrivan-export.json."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root.home() / ("bad-" + std::to_string(++n));
    fs::create_directories(dir);
    c.make(dir);
    // The answer itself is the refusal: the folder is checked before a job is made, which is why
    // the job list is still empty at the end.
    auto r = call("POST", "api/import/folder", {{"path", dir.string()}});
    EXPECT_EQ(r.status, 400u) << c.what << ": " << r.body;
    EXPECT_EQ(r.json().value("field", ""), "path") << c.what;
    if (c.message) {
      EXPECT_EQ(r.json().value("error", ""), c.message) << c.what;
    } else {
      // rfind with position 0 can match only at the very start, so this asks whether the message
      // begins with these words.
      EXPECT_EQ(r.json().value("error", "").rfind("That image depends on another file, ", 0), 0u) << r.body;
    }
  }
  EXPECT_TRUE(ok("GET", "api/vms").empty());
  EXPECT_TRUE(ok("GET", "api/jobs").empty());
}

TEST_F(ImportTest, TheSameExportImportedTwiceAtOnceGivesEachMachineItsOwnUuid) {
  const std::string uuid = "66666666-6666-4666-8666-666666666666";
  // The disk is 64M instead of the usual 16M because 32 MiB of data are written into it.
  const fs::path dir = hand_made_export("twice", tiny_machine("Twice", uuid), "64M");
  write_guest_bytes(dir / "disk0.qcow2", "qcow2", 32 << 20, 0x17);  // something to copy, so the two overlap
  start_engine();
  // Both imports are requested before either is waited for; run_job would finish the first before
  // the second began.
  json first = ok("POST", "api/import/folder", {{"path", dir.string()}});
  json second = ok("POST", "api/import/folder", {{"path", dir.string()}});
  // Sets, because either job may be the one that gets the plain name. Two entries in `uuids` mean
  // that neither machine shares its uuid with the other.
  std::set<std::string> uuids, names;
  for (json* job : {&first, &second}) {
    *job = wait_job(*job);
    ASSERT_EQ(job->value("state", ""), "done") << job->dump();
    json config = stored((*job)["result"]["id"]);
    EXPECT_NE(config.value("uuid", ""), uuid) << "the export's uuid may be in use on the computer it came from";
    uuids.insert(config.value("uuid", ""));
    names.insert(config.value("name", ""));
    EXPECT_EQ((*job)["result"].value("name", ""), config.value("name", "")) << "the result says the name it got";
  }
  EXPECT_EQ(uuids.size(), 2u);
  // Both at once still can't take the same name.
  EXPECT_EQ(names, (std::set<std::string>{"Twice", "Twice 2"}));
}

// An import under its own name is the machine moved here and keeps its seed;
// one beside its original (renamed "… 2") is another machine to cloud-init.
TEST_F(ImportTest, ARenamedImportGetsASeedOfItsOwn) {
  const std::string uuid = "77777777-7777-4777-8777-777777777777";
  json config = tiny_machine("Seeded", uuid);
  config["cloud_init"] = {{"user", "alice"}, {"hostname", "wonderland"}};
  const fs::path dir = hand_made_export("seeded", config);
  fs::create_directories(dir / "cloud-init");
  // The instance id is the export's uuid, so a test can tell a seed that was carried over from one
  // that was written anew.
  const std::string meta = "instance-id: \"" + uuid + "\"\nlocal-hostname: \"wonderland\"\n";
  std::ofstream(dir / "cloud-init" / "meta-data") << meta;
  std::ofstream(dir / "cloud-init" / "user-data") << "#cloud-config\n";
  start_engine();

  json first = run_job("POST", "api/import/folder", {{"path", dir.string()}});
  ASSERT_EQ(first.value("state", ""), "done") << first.dump();
  ASSERT_EQ(first["result"], json({{"id", "seeded"}, {"name", "Seeded"}}));
  // The seed is kept byte for byte, so cloud-init in the guest sees the instance it already knows
  // and doesn't set it up again.
  EXPECT_EQ(read_text_file(vm_dir("seeded") / "cloud-init" / "meta-data"), meta);
  EXPECT_EQ(stored("seeded")["cloud_init"], config["cloud_init"]);

  json second = run_job("POST", "api/import/folder", {{"path", dir.string()}});
  ASSERT_EQ(second.value("state", ""), "done") << second.dump();
  ASSERT_EQ(second["result"], json({{"id", "seeded-2"}, {"name", "Seeded 2"}}));
  // The second machine's seed is tied to its own uuid, and its host name is its id, "seeded-2".
  // The stored configuration has to name the same host as the seed. The user-data is carried over
  // unchanged.
  const json renamed = stored("seeded-2");
  EXPECT_EQ(read_text_file(vm_dir("seeded-2") / "cloud-init" / "meta-data"),
            "instance-id: \"" + renamed.value("uuid", "") + "\"\nlocal-hostname: \"seeded-2\"\n");
  EXPECT_EQ(renamed["cloud_init"], json({{"user", "alice"}, {"hostname", "seeded-2"}}));
  EXPECT_EQ(read_text_file(vm_dir("seeded-2") / "cloud-init" / "user-data"), "#cloud-config\n");
  // The first import, and the export, stay as they were.
  EXPECT_EQ(read_text_file(vm_dir("seeded") / "cloud-init" / "meta-data"), meta);
  EXPECT_EQ(read_text_file(dir / "cloud-init" / "meta-data"), meta);
}

TEST_F(ImportTest, ASparseDiskLargerThanTheFreeSpaceImports) {
  start_engine();
  // Virtual size beyond the free space, a few hundred KiB allocated: the copy is as sparse.
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(root.data_home().c_str(), &vfs), 0);
  // Blocks free to ordinary users times the block size gives bytes, and the shift turns them into
  // whole GiB, rounded down. The cast makes the product 64 bits wide. With 100 GiB free the disk
  // is 100 * 2 + 16 = 216G; the 16 keeps it larger than the free space even when that rounds down
  // to 0.
  const std::uint64_t free_gib = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize >> 30;
  const fs::path dir = hand_made_export("sparse", tiny_machine("Sparse", "77777777-7777-4777-8777-777777777777"),
                                        std::to_string(free_gib * 2 + 16) + "G");
  json job = run_job("POST", "api/import/folder", {{"path", dir.string()}});
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  json config = stored(job["result"]["id"]);
  EXPECT_NE(qemu_img({"info", config["disks"][0]["file"].get<std::string>()}).find(std::to_string(free_gib * 2 + 16) + " GiB"),
            std::string::npos);
}

// What QEMU refuses to start with is mapped when a line is read, so the saved
// machine starts here, with or without KVM.
TEST_F(ImportTest, APastedLineWithAKvmModelAndAWindowStarts) {
  start_engine();
  // The line has no -name, so the "name" field is used, and the id window-box comes from it.
  json parsed = ok("POST", "api/import/command",
                   {{"name", "Window box"}, {"command_line", "qemu-system-x86_64 -enable-kvm -cpu host -m 128 -display gtk -nodefaults"}});
  json saved = ok("POST", "api/vms/import-config", {{"config", parsed["config"]}, {"program", parsed["program"]}});
  const std::string id = saved.value("id", "");
  ASSERT_EQ(id, "window-box");
  start_and_stop(id);

  // A window display this QEMU lacks: its refusal reads as one sentence.
  json config = stored(id);
  config["display"]["native_window"] = "gtk";
  ASSERT_EQ(ok("PUT", "api/vms/" + id + "/config", config).value("ok", false), true);
  // Uses call because both outcomes are valid here: whether the machine starts depends on how the
  // installed QEMU was built.
  auto started = call("POST", "api/vms/" + id + "/actions/start");
  if (started.status == 200u) {
    ok("POST", "api/vms/" + id + "/actions/stop");  // this QEMU has the window display
  } else {
    const std::string message = started.json().value("error", "");
    EXPECT_EQ(message.rfind("QEMU stopped as it started: ", 0), 0u) << message;
    // Two full stops at the end would mean that one was added to QEMU's message, which already had
    // its own.
    EXPECT_NE(message.substr(message.size() - 2), "..") << message;
  }
}

// An export from someone else names files of this computer everywhere a
// configuration can; the import keeps it to the files it carries, and what it
// asks for beyond that waits for the user to confirm it.
TEST_F(ImportTest, AnExportFromElsewhereGetsNothingOfThisComputerUnlessConfirmed) {
  const fs::path secret = root.home() / "secret.txt";
  std::ofstream(secret) << "the host's secret\n";
  const fs::path raw_secret = root.home() / "secret.img";
  // A real file of 1 MiB, so the disk can't have been left out just because there was nothing to
  // read.
  std::ofstream(raw_secret) << std::string(1 << 20, 's');
  json config = tiny_machine("Gift", "88888888-8888-4888-8888-888888888888");
  config["disks"] = {{{"file", raw_secret.string()}, {"format", "raw"}, {"bus", "virtio"}}};
  config["cdroms"] = {{{"file", "/etc/passwd"}, {"bus", "sata"}}};
  config["firmware"] = {{"kind", "bios"}, {"code", secret.string()}, {"vars", secret.string()}};
  config["smbios"] = {"type=11,path=" + secret.string(), "type=1,serial=ABC"};
  config["extra_args"] = {"-fw_cfg", "name=opt/leak,file=" + secret.string()};
  config["extra_devices"] = {"virtio-rng-pci"};
  config["behaviour"] = {{"autostart", true}};
  // The forward listens on all of the computer's addresses, which is what makes it an open one.
  // Host port 0 leaves the choice of port to the system, so starting the machine can't clash with
  // a port in use.
  config["nics"] = {{{"model", "e1000"},
                     {"mac", ""},
                     {"forwards", {{{"label", "ssh"}, {"proto", "tcp"}, {"host_addr", "0.0.0.0"}, {"host_port", 0}, {"guest_port", 22}}}}}};
  const fs::path dir = hand_made_export("gift", config);
  start_engine();

  // The review sorts what the export asks for into two groups. The notes tell what is left out in
  // any case; the arguments, devices and open forwards are listed so that the user can send them
  // back as confirmed.
  json review = ok("POST", "api/import/folder/review", {{"path", dir.string()}});
  EXPECT_EQ(review["name"], "Gift");
  EXPECT_EQ(review["notes"], json({"Disk 2 (" + raw_secret.string() + ") was left out: it isn't one of the export's own disks.",
                                   "CD-ROM 1's disc /etc/passwd was left out: the export doesn't carry it.",
                                   "The firmware " + secret.string() + " was left out; this computer's own UEFI firmware is used.",
                                   "The NVRAM file " + secret.string() + " was left out: the export doesn't carry it.",
                                   "The SMBIOS entry type=11,path=" + secret.string() +
                                       " was left out: it reads a file of this computer."}));
  EXPECT_EQ(review["extra_args"], config["extra_args"]);
  EXPECT_EQ(review["extra_devices"], config["extra_devices"]);
  // \xE2\x86\x92 is a right arrow in UTF-8. The entry reads address, host port, arrow, guest port.
  EXPECT_EQ(review["open_forwards"], json({"0.0.0.0:0 \xE2\x86\x92 22"}));
  EXPECT_EQ(review["shared_folders"], json::array());
  EXPECT_TRUE(ok("GET", "api/vms").empty()) << "the review imports nothing";

  json job = run_job("POST", "api/import/folder", {{"path", dir.string()}});
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  const std::string id = job["result"]["id"];
  json got = stored(id);
  ASSERT_EQ(got["disks"].size(), 1u);
  EXPECT_EQ(fs::path(got["disks"][0]["file"].get<std::string>()).parent_path(), vm_dir(id));
  // The drive stays, with no disc in it, so the guest keeps the hardware it was configured with.
  EXPECT_EQ(got["cdroms"][0]["file"], nullptr);
  EXPECT_EQ(got["firmware"], json({{"kind", "bios"}}));
  EXPECT_EQ(got["smbios"], json({"type=1,serial=ABC"}));
  EXPECT_FALSE(got.contains("extra_args"));
  EXPECT_FALSE(got.contains("extra_devices"));
  EXPECT_EQ(got["behaviour"]["autostart"], false);
  EXPECT_EQ(got["nics"][0]["forwards"][0]["host_addr"], "127.0.0.1");
  // Nothing QEMU would get names a file outside the machine's folder but QEMU's own.
  json preview = ok("POST", "api/vms/" + id + "/preview", got);
  for (const auto& a : preview["args"]) {
    // The secrets and the export's folder all lie below this home, so one search covers them.
    EXPECT_EQ(a.get<std::string>().find(root.home().string()), std::string::npos) << a;
    EXPECT_EQ(a.get<std::string>().find("/etc/passwd"), std::string::npos) << a;
  }
  start_and_stop(id);

  // Confirmed in the review: kept as the user saw them.
  json kept = run_job("POST", "api/import/folder",
                      {{"path", dir.string()}, {"extra_args", review["extra_args"]}, {"extra_devices", review["extra_devices"]},
                       {"keep_open_forwards", true}});
  ASSERT_EQ(kept.value("state", ""), "done") << kept.dump();
  json confirmed = stored(kept["result"]["id"]);
  EXPECT_EQ(confirmed["extra_args"], config["extra_args"]);
  EXPECT_EQ(confirmed["extra_devices"], config["extra_devices"]);
  EXPECT_EQ(confirmed["nics"][0]["forwards"][0]["host_addr"], "0.0.0.0");
  // Confirming the arguments, devices and forwards doesn't bring autostart along.
  EXPECT_EQ(confirmed["behaviour"]["autostart"], false);

  // The 1 is the fault in this list: each argument has to be a string.
  auto bad = call("POST", "api/import/folder", {{"path", dir.string()}, {"extra_args", {"-a", 1}}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.json().value("field", ""), "extra_args");
}

// A found folder's card tells what the import would keep beyond its summary;
// its forwards stay on this computer unless the user keeps them open.
TEST_F(ImportTest, FoundFoldersShowWhatTheyBringAndStartNothingByThemselves) {
  const fs::path vms = root.home() / "VMs";
  const fs::path secret = root.home() / "secret.img";
  std::ofstream(secret) << std::string(1 << 20, 's');
  fs::create_directories(vms / "share");
  std::ofstream(vms / "share" / "run.sh")
      << "#!/bin/sh\nexec qemu-system-x86_64 -name Share -machine pc -accel tcg -m 64 -nodefaults \\\n"
      << "  -virtfs local,path=" << root.home().string() << ",mount_tag=home,security_model=none \\\n"
      << "  -netdev user,id=n0,hostfwd=tcp:0.0.0.0:0-:22,hostfwd=tcp::0-:80 -device e1000,netdev=n0 -cdrom /etc/hostname\n";
  json autostart = tiny_machine("Auto", "99999999-9999-4999-8999-999999999999");
  autostart["disks"] = {{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"bus", "virtio"}},
                        {{"file", "data.img"}, {"format", "raw"}, {"bus", "virtio"}}};
  autostart["behaviour"] = {{"autostart", true}};
  fs::create_directories(vms / "auto");
  std::ofstream(vms / "auto" / "config.json") << autostart.dump();
  make_qcow2(vms / "auto" / "disk0.qcow2", "16M");
  // The file name has no path in it, so only following the link shows that the data lies
  // elsewhere. The card then lists the path inside the folder, not the link's target.
  fs::create_symlink(secret, vms / "auto" / "data.img");  // inside the folder by name only
  start_engine();

  json found = ok("GET", "api/import/scan");
  json share = candidate(found, "Share");
  ASSERT_FALSE(share.is_null()) << found.dump();
  EXPECT_EQ(share["extra_args"],
            json({"-virtfs", "local,path=" + root.home().string() + ",mount_tag=home,security_model=none"}));
  EXPECT_EQ(share["shared_folders"], json({root.home().string()}));
  EXPECT_EQ(share["open_forwards"], json({"0.0.0.0:0 \xE2\x86\x92 22"})) << "the forward without an address is 127.0.0.1";
  EXPECT_EQ(share["outside_files"], json({"/etc/hostname"}));
  EXPECT_FALSE(share.contains("extra_devices")) << "only lists with something in them";
  json auto_card = candidate(found, "Auto");
  EXPECT_EQ(auto_card["outside_files"], json({(vms / "auto" / "data.img").string()}));
  EXPECT_FALSE(auto_card.contains("extra_args"));

  json imported = ok("POST", "api/import/vm-manager", {{"path", (vms / "share").string()}});
  json share_config = stored(imported.value("id", ""));
  for (const auto& f : share_config["nics"][0]["forwards"]) EXPECT_EQ(f["host_addr"], "127.0.0.1") << f;
  // Unlike an export, whose extra arguments must be sent back with the import, a found folder
  // keeps those its card has shown.
  EXPECT_EQ(share_config["extra_args"], share["extra_args"]) << "shown on the card, kept by its click";
  json open = ok("POST", "api/import/vm-manager", {{"path", (vms / "share").string()}, {"keep_open_forwards", true}});
  EXPECT_EQ(stored(open.value("id", ""))["nics"][0]["forwards"][0]["host_addr"], "0.0.0.0");
  // The card can't rename it, so the second one takes the next free name and says so.
  EXPECT_EQ(imported.value("name", ""), "Share");
  EXPECT_EQ(open.value("name", ""), "Share 2");
  EXPECT_EQ(stored(open.value("id", "")).value("name", ""), "Share 2");

  json auto_id = ok("POST", "api/import/vm-manager", {{"path", (vms / "auto").string()}});
  EXPECT_EQ(stored(auto_id.value("id", ""))["behaviour"]["autostart"], false);
}

}  // namespace
}  // namespace cvtest
