// How a configuration sent by the application becomes the stored one.

#include "config/config_update.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cvd {
namespace {

using nlohmann::json;

// The configuration as the engine has it before an update: one disk already probed as raw, one
// drive with a disc and one without. It is built anew on each call, so a test can't change it for
// the next.
json stored() {
  return json::parse(R"({"name":"Box","uuid":"u-1","template":"custom","arch":"x86_64","created":"2025-03-05T14:07:00Z",
    "cloud_init":{"user":"user"},
    "disks":[{"id":"disk-aa","file":"/d/a.img","format":null,"detected_format":"raw"}],
    "cdroms":[{"id":"cd-aa","file":"/isos/inserted.iso"},{"id":"cd-bb"}]})");
}

TEST(ConfigUpdate, EngineOwnedMembersKeepTheirStoredValues) {
  // The body disagrees with stored() in several ways: it sends other values for uuid, template and
  // created, leaves out arch and cloud_init, sends null for the disc of cd-aa and a file for the
  // empty cd-bb, and adds a drive without an id.
  json in = json::parse(R"({"name":"Renamed","uuid":"forged","template":"windows","created":"1999","extra":{"kept":1},
    "cdroms":[{"id":"cd-aa","file":null,"label":"Installer"},{"id":"cd-bb","file":"/isos/stale.iso"},
              {"file":"/isos/new.iso"}]})");
  keep_engine_owned(in, stored());
  EXPECT_EQ(in["uuid"], "u-1");
  EXPECT_EQ(in["template"], "custom");
  EXPECT_EQ(in["arch"], "x86_64");
  EXPECT_EQ(in["created"], "2025-03-05T14:07:00Z");
  EXPECT_EQ(in["cloud_init"], json({{"user", "user"}}));
  EXPECT_EQ(in["name"], "Renamed");
  EXPECT_EQ(in["extra"], json({{"kept", 1}}));
  // A stale save can't undo an insert or an eject; a new drive's disc is its own.
  EXPECT_EQ(in["cdroms"][0]["file"], "/isos/inserted.iso");
  EXPECT_EQ(in["cdroms"][0]["label"], "Installer");
  // The stored cd-bb has no file, so the sent one is taken out again; the member is gone, not
  // null.
  EXPECT_FALSE(in["cdroms"][1].contains("file"));
  EXPECT_EQ(in["cdroms"][2]["file"], "/isos/new.iso");

  json bare = json::parse(R"({"name":"x","template":"forged"})");
  // With no template stored there is nothing to put back, so the sent one is dropped rather than
  // accepted.
  keep_engine_owned(bare, json::parse(R"({"name":"x"})"));
  EXPECT_FALSE(bare.contains("template"));
}

TEST(ConfigUpdate, NewDrivesGetFreshIds) {
  // Disk 0 is the first to use a stored id and keeps it. The others need new ones: disk 1 has
  // none, disk 2 repeats disk-aa, and disk 3 has an id that stored() doesn't know.
  json in = json::parse(R"({"disks":[{"id":"disk-aa"},{"file":"/new"},{"id":"disk-aa"},{"id":"made-up"}],
                            "cdroms":[{"id":"cd-bb"},"not an object"]})");
  assign_drive_ids(in, stored());
  EXPECT_EQ(in["disks"][0]["id"], "disk-aa");
  std::set<std::string> ids;
  for (const auto& d : in["disks"]) ids.insert(d["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 4u);  // a copied id and an invented one are replaced
  EXPECT_EQ(in["disks"][1]["id"].get<std::string>().rfind("disk-", 0), 0u);
  EXPECT_EQ(in["cdroms"][0]["id"], "cd-bb");
  // An entry that isn't an object can't hold an id; it is passed over and stays as sent.
  EXPECT_EQ(in["cdroms"][1], "not an object");
}

TEST(ConfigUpdate, FormatIsProbedOnceForTheSameFile) {
  int probes = 0;
  FormatProbe probe = [&](const std::string& path, std::string*) -> std::optional<std::string> {
    ++probes;
    return path == "/d/b.qcow2" ? "qcow2" : "raw";
  };
  // disk-aa still has the stored file, so its raw comes from there without a probe. disk-new isn't
  // stored and costs the one probe. disk-c states its format, so it isn't probed and loses its
  // detected_format.
  json in = json::parse(R"({"disks":[{"id":"disk-aa","file":"/d/a.img","format":null,"detected_format":"qcow2"},
      {"id":"disk-new","file":"/d/b.qcow2"},{"id":"disk-c","file":"/d/c","format":"vdi","detected_format":"raw"}]})");
  std::vector<std::string> warnings;
  settle_disk_formats(in, stored(), "/vm", probe, &warnings);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(in["disks"][0]["detected_format"], "raw");  // the stored probe, not what was sent
  EXPECT_EQ(in["disks"][1]["detected_format"], "qcow2");
  EXPECT_FALSE(in["disks"][2].contains("detected_format"));

  in["disks"][0]["file"] = "/d/b.qcow2";  // another file: probed again
  settle_disk_formats(in, stored(), "/vm", probe, &warnings);
  EXPECT_EQ(in["disks"][0]["detected_format"], "qcow2");

  FormatProbe failing = [](const std::string&, std::string* e) -> std::optional<std::string> {
    *e = "Could not open.";
    return std::nullopt;
  };
  json other = json::parse(R"({"disks":[{"file":"rel.img"}]})");
  settle_disk_formats(other, json::object(), "/vm", failing, &warnings);
  // The three calls share one vector, so a size of 1 also shows that the first two added no
  // warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Disk 1's format couldn't be read: Could not open.");
}

TEST(ConfigUpdate, BodyPaths) {
  ::setenv("HOME", "/home/me", 1);
  struct Case {
    const char* name;
    json config;
    std::vector<std::string> errors;
    std::string disk_file;  // after the check
  };
  // The firmware rows leave disk_file blank because it is compared only when the configuration has
  // disks.
  std::vector<Case> cases{
      {"home expanded", {{"disks", {{{"file", "~/vms/a.qcow2"}}}}}, {}, "/home/me/vms/a.qcow2"},
      {"relative disk", {{"disks", {{{"file", "a.qcow2"}}}}}, {"Disk 1's file must be a full path, starting with /."}, "a.qcow2"},
      {"control character", {{"disks", {{{"file", "/a\nb"}}}}}, {"Disk 1's file isn't a usable path."}, "/a\nb"},
      {"empty means none", {{"disks", {{{"file", ""}}}}}, {}, ""},
      {"relative firmware", {{"firmware", {{"code", "OVMF.fd"}}}}, {"The firmware file must be a full path, starting with /."}, ""},
      {"vars escaping the folder", {{"firmware", {{"vars", "../other/nvram.fd"}}}},
       {"The NVRAM file (firmware.vars) must stay inside the machine's folder."}, ""},
      {"vars inside", {{"firmware", {{"vars", "nv/vars.fd"}}}}, {}, ""},
  };
  for (auto& k : cases) {
    // The check rewrites the configuration it is given, which is why the loop takes each case by
    // plain reference: ~/vms/a.qcow2 becomes /home/me/vms/a.qcow2 in place, while a refused path
    // stays as sent.
    EXPECT_EQ(check_config_paths(k.config, "/tmp/vm-folder"), k.errors) << k.name;
    if (k.config.contains("disks")) {
      EXPECT_EQ(k.config["disks"][0]["file"], k.disk_file) << k.name;
    }
  }
}

}  // namespace
}  // namespace cvd
