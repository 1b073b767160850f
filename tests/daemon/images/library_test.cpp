// GET api/images and POST api/images/folders against the real engine.
#include <gtest/gtest.h>

#include "daemon/images/images_test_support.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// Indexes the reply by file name. A second entry with the same name fails the test here, since the
// map alone would hide it.
std::map<std::string, json> by_name(const json& list) {
  std::map<std::string, json> out;
  for (const auto& e : list) {
    EXPECT_FALSE(out.count(e["name"])) << "listed twice: " << e.dump();
    out[e["name"]] = e;
  }
  return out;
}

TEST(ImageLibrary, ListsKindsArchesDownloadsAndUsers) {
  EngineRoot root;
  const fs::path home = root.home();
  const fs::path images = images_dir(root);
  write_file(images / "debian-12-genericcloud-amd64.qcow2", std::string(100, 'q'));
  // The ending .bin gives no kind, so this file is listed only because .meta.json calls it an iso.
  write_file(images / "renamed.bin", "a download whose kind came with it");
  write_file(images / "x.iso.partial", "still downloading");
  write_file(images / ".hidden.iso", "");
  // Keyed by file name. No file stands behind gone.iso, and an entry alone must not produce an
  // image.
  write_file(images / ".meta.json",
             json{{"debian-12-genericcloud-amd64.qcow2", {{"catalog_id", "debian-12-cloud-amd64"}, {"kind", "cloud"}, {"arch", "x86_64"}}},
                  {"renamed.bin", {{"kind", "iso"}}},
                  {"gone.iso", {{"kind", "iso"}, {"catalog_id", "x"}}}}
                 .dump());
  write_file(home / "isos" / "virtio-win-0.1.iso", "");
  write_file(home / "isos" / "OVMF_VARS.fd", "");
  write_file(home / "isos" / "notes.txt", "");
  // The byte 0xff can't occur in UTF-8, and JSON text must be UTF-8, so such a name has no place
  // in the reply.
  write_file(home / "isos" / "not-utf8-\xff.iso", "");
  write_file(home / "isos" / "used.iso", std::string(7, 'u'));
  // One folder below an image folder is still searched; the file two folders below, on the next
  // line, is passed over.
  write_file(home / "isos" / "sub" / "alpine-arm64.img", "");
  write_file(home / "isos" / "sub" / "deeper" / "too-deep.iso", "");
  write_file(home / "isos" / "sub" / ".hidden" / "hidden.iso", "");
  write_file(home / "elsewhere" / "behind-a-link.iso", "");
  // A link met inside an image folder isn't followed, unlike isos-link below, which is itself a
  // configured folder and stands for its real one.
  fs::create_directory_symlink(home / "elsewhere", home / "isos" / "linked");
  fs::create_directory_symlink(home / "isos", home / "isos-link");
  // The same folder twice (once through a link), and the library folder as an image folder.
  write_settings(root, {{"image_folders", {(home / "isos").string(), (home / "isos-link").string(), images.string()}}});
  json box = tiny_machine("Box", "11111111-2222-3333-4444-555555555555");
  // Box names the file through the link and Other names it twice by its real path, yet both count
  // as users of the one file, each listed once.
  box["cdroms"] = {{{"file", (home / "isos-link" / "used.iso").string()}}};
  write_machine(root, "box", box);
  json other = tiny_machine("Other", "11111111-2222-3333-4444-666666666666");
  other["disks"] = {{{"file", (home / "isos" / "used.iso").string()}, {"format", "raw"}},
                    {{"file", (home / "isos" / "used.iso").string()}, {"format", "raw"}}};
  write_machine(root, "other", other);

  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready());
  const auto reply = engine.get("api/images");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto list = by_name(reply.json());

  struct Want {
    std::string name, kind, arch, catalog_id;
    std::vector<std::string> users;
  };
  const Want want[] = {
      {"debian-12-genericcloud-amd64.qcow2", "cloud", "x86_64", "debian-12-cloud-amd64", {}},
      {"renamed.bin", "iso", "", "", {}},
      {"virtio-win-0.1.iso", "drivers", "", "", {}},
      {"OVMF_VARS.fd", "firmware", "", "", {}},
      {"used.iso", "iso", "", "", {"Box", "Other"}},
      {"alpine-arm64.img", "disk", "aarch64", "", {}},
  };
  // The count catches what should have been passed over, such as partial, hidden or too deep
  // files; the loop then catches what is missing or wrong.
  EXPECT_EQ(list.size(), std::size(want)) << reply.body;
  for (const auto& w : want) {
    ASSERT_TRUE(list.count(w.name)) << w.name << " missing from " << reply.body;
    const json& e = list.at(w.name);
    EXPECT_EQ(e["kind"], w.kind) << w.name;
    EXPECT_EQ(e.value("arch", ""), w.arch) << w.name;
    EXPECT_EQ(e.value("catalog_id", ""), w.catalog_id) << w.name;
    EXPECT_EQ(e["in_use_by"].get<std::vector<std::string>>(), w.users) << w.name;  // [] when unused
  }
  EXPECT_EQ(list.at("used.iso")["bytes"], 7);
  // The real path is reported, though one of the settings entries goes through isos-link.
  EXPECT_EQ(list.at("used.iso")["path"], (home / "isos" / "used.iso").string());
  EXPECT_EQ(list.at("debian-12-genericcloud-amd64.qcow2")["path"],
            (images / "debian-12-genericcloud-amd64.qcow2").string());
}

TEST(ImageLibrary, ListsAtMostFiveThousand) {
  EngineRoot root;
  const fs::path many = root.home() / "many";
  fs::create_directories(many);
  // Opening the stream is enough to create an empty file; 5010 of them are ten more than the reply
  // may hold.
  for (int i = 0; i < 5010; ++i) std::ofstream(many / ("image-" + std::to_string(i) + ".iso"));
  write_settings(root, {{"image_folders", {many.string()}}});
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready());
  EXPECT_EQ(engine.get("api/images").json().size(), 5000u);
}

TEST(ImageLibrary, AddingFoldersKeepsOneOfEachRealFolder) {
  EngineRoot root;
  const fs::path home = root.home();
  write_file(home / "found" / "disk.qcow2", "");
  fs::create_directory_symlink(home / "found", home / "found-link");
  write_file(home / "a-file.iso", "");
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready());

  const std::string found = (home / "found").string();
  auto added = engine.post("api/images/folders", json{{"path", found}}.dump());
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(added.json(), json({{"image_folders", {found}}}));
  // The same real folder by another road is a success that changes nothing.
  for (const std::string& again : {found, found + "/", (home / "found-link").string(), std::string("~/found")}) {
    // All four spellings lead to one real folder: as stored, with a trailing slash, through a
    // link, and from ~ as the home folder.
    auto r = engine.post("api/images/folders", json{{"path", again}}.dump());
    EXPECT_EQ(r.status, 200u) << again << " " << r.body;
    EXPECT_EQ(r.json(), json({{"image_folders", {found}}})) << again;
  }
  // Five requests, the first and its four repeats, have left a single entry in the settings.
  EXPECT_EQ(engine.get("api/settings").json()["image_folders"], json({found}));
  const auto listed = engine.get("api/images").json();
  // The new folder shows in the library without a restart, and its image once. The size is checked
  // first because listed[0] needs an entry.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], found + "/disk.qcow2");

  struct Row {
    std::string body, why;
  };
  // Each body breaks one rule, and each refusal must name the field "path", even when the value
  // has the wrong type or is absent.
  const Row rows[] = {
      {json{{"path", "relative/folder"}}.dump(), "relative"},
      {json{{"path", (home / "nowhere").string()}}.dump(), "missing"},
      {json{{"path", (home / "a-file.iso").string()}}.dump(), "a file"},
      {json{{"path", home.string() + "/bad\nname"}}.dump(), "control character"},
      {json{{"path", 5}}.dump(), "not text"},
      {"{}", "absent"},
  };
  for (const auto& r : rows) {
    auto reply = engine.post("api/images/folders", r.body);
    EXPECT_EQ(reply.status, 400u) << r.why;
    EXPECT_EQ(reply.json().value("field", ""), "path") << r.why;
  }
  // After six refusals the stored list is still the one folder.
  EXPECT_EQ(engine.get("api/settings").json()["image_folders"], json({found}));
}

}  // namespace
