// api/settings against the real engine: partial updates, unknown members, validation.
#include <gtest/gtest.h>

#include "daemon/engine_fixture.hpp"

namespace {
using namespace cvtest;

// Puts a settings file in place before an engine starts. The folder has to be made first because
// no engine has run in this root yet, and the temporary stream closes at the end of its statement,
// so the text is on disk when the function returns.
void write_settings(const EngineRoot& root, const std::string& text) {
  fs::create_directories(root.settings_file().parent_path());
  std::ofstream(root.settings_file()) << text;
}

// The starting file has unknown members at both levels, "window" at the top and "later" inside
// "lan", to show that a save keeps them at any depth it touches.
TEST(EngineSettings, PartialPutChangesOnlyItsMembersAndKeepsUnknownOnes) {
  EngineRoot root;
  write_settings(root, R"({"theme":"light","window":{"width":900,"tabs":["a"]},"lan":{"port":9000,"later":1}})");
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  const auto before = engine.get("api/settings").json();
  EXPECT_EQ(before["theme"], "light");
  // Neither this member nor lan.enabled is in the file. Defaults are filled in one by one, so a
  // "lan" that holds only a port still gets the rest.
  EXPECT_EQ(before["close_to_tray"], true);
  EXPECT_EQ(before["lan"]["port"], 9000);
  EXPECT_EQ(before["lan"]["enabled"], false);
  EXPECT_EQ(before["lan"]["password_set"], false);

  // "lan" is merged, not replaced: the stored object has port 9000 and later 1, the request has
  // only hostname, and the result holds all three. "extra" is unknown as well and is kept.
  const auto put = engine.put("api/settings", R"({"close_to_tray":false,"lan":{"hostname":"box-2"},"extra":[1,2]})");
  ASSERT_EQ(put.status, 200u) << put.body;
  const auto reply = put.json();
  EXPECT_EQ(reply["restart_required"], false);
  EXPECT_EQ(reply["theme"], "light");
  EXPECT_EQ(reply["close_to_tray"], false);
  EXPECT_EQ(reply["window"], nlohmann::json::parse(R"({"width":900,"tabs":["a"]})"));
  EXPECT_EQ(reply["extra"], nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(reply["lan"]["hostname"], "box-2");
  EXPECT_EQ(reply["lan"]["port"], 9000);
  EXPECT_EQ(reply["lan"]["later"], 1);

  struct stat st{};
  ASSERT_EQ(::stat(root.settings_file().c_str(), &st), 0);
  // The mask leaves only the permission bits. The file can hold the password hash, so a save must
  // leave it readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto stored = nlohmann::json::parse(read_text_file(root.settings_file()));
  EXPECT_EQ(stored["window"]["width"], 900);
  EXPECT_EQ(stored["close_to_tray"], false);
  EXPECT_EQ(stored["theme"], "light");

  // A restarted engine reads the same.
  engine.signal(SIGTERM);
  // The first engine must be gone before a second one opens the same root; exit code 0 also shows
  // that SIGTERM ends it in an orderly way.
  ASSERT_EQ(engine.wait_exit(15s), 0);
  EngineProcess again(root);
  ASSERT_TRUE(again.wait_ready()) << again.log();
  const auto reread = again.get("api/settings").json();
  EXPECT_EQ(reread["extra"], nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(reread["close_to_tray"], false);
}

TEST(EngineSettings, InvalidMembersAreRefusedWithTheirFieldAndNothingIsStored) {
  EngineRoot root;
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  // Kept for the valid PUT at the end: data_dir may be sent back unchanged but not changed, and
  // its value differs for each test root.
  const std::string data_dir = engine.get("api/settings").json()["data_dir"];
  // Each body has one bad member, and field is the name the reply must give. Members of "lan" are
  // named without a prefix, so it is "password", not "lan.password". body is a std::string because
  // the long password, 1025 characters, is built at run time.
  struct Case {
    const char* name;
    std::string body;
    const char* field;
  } cases[] = {
      {"unknown theme", R"({"theme":"blue","extra":1})", "theme"},
      {"theme not text", R"({"theme":3})", "theme"},
      {"close_to_tray not bool", R"({"close_to_tray":"yes"})", "close_to_tray"},
      {"relative image folder", R"({"image_folders":["images"]})", "image_folders"},
      {"missing image folder", R"({"image_folders":["/no/such/folder"]})", "image_folders"},
      {"image_folders not a list", R"({"image_folders":"/tmp"})", "image_folders"},
      {"unknown default install", R"({"default_install":"sys-nothing"})", "default_install"},
      {"changed data_dir", R"({"data_dir":"/tmp/elsewhere"})", "data_dir"},
      {"short password", R"({"lan":{"password":"short"}})", "password"},
      {"long password", R"({"lan":{"password":")" + std::string(1025, 'p') + R"("}})", "password"},
      {"enabled without password", R"({"lan":{"enabled":true}})", "password"},
      {"bad host name", R"({"lan":{"hostname":"my_box"}})", "hostname"},
      {"host name with a leading hyphen", R"({"lan":{"hostname":"-box"}})", "hostname"},
      {"port out of range", R"({"lan":{"port":70000}})", "port"},
  };
  for (const auto& c : cases) {
    const auto r = engine.put("api/settings", c.body);
    EXPECT_EQ(r.status, 400u) << c.name << ": " << r.body;
    EXPECT_EQ(r.json().value("field", ""), c.field) << c.name;
    // Only the presence of a message is checked, so its wording can change without touching this
    // test.
    EXPECT_FALSE(r.json().value("error", "").empty()) << c.name;
  }
  const auto after = engine.get("api/settings").json();
  EXPECT_EQ(after["theme"], "system");
  // "extra" came with the unknown theme and would be accepted by itself. Its absence shows that
  // one bad member refuses the whole request, not just that member.
  EXPECT_EQ(after.count("extra"), 0u);
  // Valid forms of the same members.
  EXPECT_EQ(engine.put("api/settings", R"({"data_dir":")" + data_dir + R"(","image_folders":["~/"]})").status, 200u);
  EXPECT_EQ(engine.get("api/settings").json()["image_folders"], nlohmann::json::array({root.home().string() + "/"}));
  // null clears a member: the list reads as empty afterwards, not as null.
  EXPECT_EQ(engine.put("api/settings", R"({"installs":null})").json()["installs"], nlohmann::json::array());
}

TEST(EngineSettings, LanPasswordIsStoredOnlyAsAHash) {
  EngineRoot root;
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const std::string password = "correct horse battery";
  // The password and the switch travel in one request, so enabling has to be judged with the new
  // password counted in; enabling without one is refused.
  const auto r = engine.put("api/settings", R"({"lan":{"password":")" + password + R"(","enabled":true}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json()["lan"]["password_set"], true);
  EXPECT_EQ(r.json()["lan"]["enabled"], true);
  // The reply says only that a password is set. The hash stays in the file, where the check below
  // looks for it.
  EXPECT_EQ(r.json()["lan"].count("password_hash"), 0u);
  EXPECT_EQ(r.body.find(password), std::string::npos);
  const std::string stored = read_text_file(root.settings_file());
  EXPECT_EQ(stored.find(password), std::string::npos);
  // The stored text names the method and its parameters before the hash, so a change to either
  // shows up here.
  EXPECT_NE(stored.find("scrypt$15$8$1$"), std::string::npos);
  EXPECT_EQ(engine.log().find(password), std::string::npos);
  // With a stored password, enabling again needs none.
  EXPECT_EQ(engine.put("api/settings", R"({"lan":{"enabled":true}})").status, 200u);
}

// A file edited by hand may hold members of another kind: each reads as absent, as the
// application reads it, and the engine starts and answers the calls that read them.
TEST(EngineSettings, StoredMembersOfAnotherKindReadAsAbsent) {
  EngineRoot root;
  // Wrong kinds at each level: a number for a text, a list mixing a number with a missing folder,
  // list entries whose own members are wrong, and a "lan" with nothing usable in it.
  write_settings(root, R"({"default_install":5,"image_folders":[1,"/nowhere"],
    "installs":[{"path":7},{"path":"/nowhere/qemu-system-x86_64","id":3,"label":false}],
    "lan":{"enabled":"yes","hostname":9,"password_hash":1}})");
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const auto host = engine.get("api/host");
  ASSERT_EQ(host.status, 200u) << host.body;
  const auto settings = engine.get("api/settings").json();
  // The text "yes" must not count as true, or a typing slip could open the listener. Likewise the
  // number under password_hash doesn't count as a password.
  EXPECT_EQ(settings["lan"]["enabled"], false);
  EXPECT_EQ(settings["lan"]["password_set"], false);
  // The settings call alone wouldn't read the bad install and folder entries; a rescan and the
  // image list do.
  EXPECT_EQ(engine.post("api/installs/rescan").status, 200u);
  EXPECT_EQ(engine.get("api/images").status, 200u);
}

TEST(EngineSettings, UnreadableFileIsSetAsideAndDefaultsUsed) {
  EngineRoot root;
  write_settings(root, "{not json");
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  EXPECT_EQ(engine.get("api/settings").json()["theme"], "system");
  bool set_aside = false;
  // The end of the name after "broken-" varies, so the folder is searched by prefix. The content
  // is compared as well: the user's text must survive unchanged for repair by hand.
  for (const auto& e : fs::directory_iterator(root.settings_file().parent_path())) {
    if (e.path().filename().string().starts_with("settings.json.broken-")) {
      set_aside = read_text_file(e.path()) == "{not json";
    }
  }
  EXPECT_TRUE(set_aside);
}

}  // namespace
