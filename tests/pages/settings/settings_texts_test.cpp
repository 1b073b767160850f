// The settings' readings and texts, without a window: the autostart entry, the
// os-release name, the version line, the QEMU page's rows and texts, the install
// offer, the add reply, the activity repeat test, the save merge, the Network
// page's readings and the password rule.
#include <gtest/gtest.h>

#include "support/test_root.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/records/job.hpp"
#include "engine/version.hpp"
#include "pages/settings/autostart_entry.hpp"
#include "pages/settings/general_texts.hpp"
#include "pages/settings/network_texts.hpp"
#include "pages/settings/qemu_texts.hpp"
#include "pages/settings/settings_values.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An absolute XDG_CONFIG_HOME wins, and anything else, relative, empty or unset, falls back to
// HOME plus .config. The function takes both values as arguments, so no row has to change the
// environment of the test process.
TEST(AutostartEntry, PathFollowsTheConfigFolderRules) {
  struct Case {
    const char* name;
    // Null stands for an unset variable and "" for one that is set but empty. Both rows exist
    // because the two reach the function as different pointers, though they lead to the same path.
    const char* xdg;
    const char* home;
    // No value means there is nowhere to put the entry: neither an absolute XDG_CONFIG_HOME nor a
    // non-empty HOME was given.
    std::optional<std::string> path;
  } cases[] = {
      {"absolute XDG_CONFIG_HOME", "/cfg", "/home/u", "/cfg/autostart/app.corrivan.Corrivan.desktop"},
      {"trailing slash", "/cfg/", "/home/u", "/cfg/autostart/app.corrivan.Corrivan.desktop"},
      {"relative XDG_CONFIG_HOME is ignored", "cfg", "/home/u", "/home/u/.config/autostart/app.corrivan.Corrivan.desktop"},
      {"empty XDG_CONFIG_HOME", "", "/home/u", "/home/u/.config/autostart/app.corrivan.Corrivan.desktop"},
      {"no XDG_CONFIG_HOME", nullptr, "/home/u", "/home/u/.config/autostart/app.corrivan.Corrivan.desktop"},
      {"no HOME but XDG_CONFIG_HOME", "/cfg", nullptr, "/cfg/autostart/app.corrivan.Corrivan.desktop"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"relative XDG and no HOME", "cfg", nullptr, std::nullopt},
      {"empty HOME", nullptr, "", std::nullopt},
  };
  // Streaming the row's name into the failure message tells which row broke, since every row
  // shares this one line. The other tables do the same.
  for (const auto& c : cases) EXPECT_EQ(cv::autostart_entry_path_for(c.xdg, c.home), c.path) << c.name;
}

// An entry counts as on until one of two exact texts turns it off, so even an empty file is on.
// "Hidden = true" with spaces and "enabled=False" with a capital F match neither text and leave it
// on.
TEST(AutostartEntry, IsOnUnlessHiddenOrDisabled) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"X-GNOME-Autostart-enabled=false\n", false},
      // Plain substrings, case-sensitive, wherever they stand.
      {"Comment=Hidden=true is how to hide it\n", false},
      {"hidden=true\nX-GNOME-Autostart-enabled=False\n", true},
      {"Hidden = true\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::autostart_text_is_on(c.text), c.on) << c.text;
}

// The path goes through two layers of escaping. Inside the quotes a double quote, backquote,
// dollar or backslash gets a backslash before it, then the file's own string rule doubles each
// backslash. So a"b becomes a\"b and then a\\"b, and the single backslash in a\b ends up as four.
// A percent sign is doubled instead, because in Exec it would begin a field code.
TEST(AutostartEntry, ExecQuotesAndEscapesThePathForADesktopEntry) {
  struct Case {
    const char* name;
    std::string path;
    std::string exec;  // as it stands in the file
  } cases[] = {
      {"plain", "/usr/bin/corrivan-engine", R"("/usr/bin/corrivan-engine" --background)"},
      {"a space needs only the quotes", "/opt/my apps/corrivan-engine", R"("/opt/my apps/corrivan-engine" --background)"},
      {"double quote", R"(/opt/a"b/corrivan-engine)", R"("/opt/a\\"b/corrivan-engine" --background)"},
      {"backquote", "/opt/a`b/e", R"("/opt/a\\`b/e" --background)"},
      {"dollar", "/opt/$HOME/e", R"("/opt/\\$HOME/e" --background)"},
      {"backslash", R"(/opt/a\b/e)", R"("/opt/a\\\\b/e" --background)"},
      {"percent is no field code", "/opt/100%/e", R"("/opt/100%%/e" --background)"},
      {"non-ASCII kept", "/opt/caf\u00E9/e", "\"/opt/caf\u00E9/e\" --background"},
  };
  for (const auto& c : cases) {
    auto exec = cv::autostart_exec_value(c.path);
    // This has to be an ASSERT: the next line takes the value, which exists only when the call
    // succeeded.
    ASSERT_TRUE(exec.ok()) << c.name;
    EXPECT_EQ(exec.value(), c.exec) << c.name;
  }
  // Paths that can't stand in an entry are refused, not repaired: a line break, a tab, DEL, the
  // control character U+0085 (valid UTF-8 as C2 85) and the byte FF, which is never valid UTF-8. A
  // line break let through would end the Exec line and start a new one.
  for (const std::string& bad : {std::string("/opt/a\nb/e"), std::string("/opt/a\tb"), std::string("/opt/\x7F"),
                                std::string("/opt/\xC2\x85/e"), std::string("/opt/\xFF/e")}) {
    EXPECT_FALSE(cv::autostart_exec_value(bad).ok()) << bad;
    // The whole entry has to fail along with its Exec value, so that no text with a missing or
    // broken Exec line can be written.
    EXPECT_FALSE(cv::autostart_entry_text(bad).ok()) << bad;
  }
}

TEST(AutostartEntry, TheNineLines) {
  auto text = cv::autostart_entry_text("/usr/lib/corrivan/corrivan-engine");
  ASSERT_TRUE(text.ok());
  // The comparison is byte for byte, so the order of the lines and the final line break count too.
  // A new or moved key needs a change here.
  EXPECT_EQ(text.value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corrivan\n"
            "Comment=Starts Corrivan in the background\n"
            "Exec=\"/usr/lib/corrivan/corrivan-engine\" --background\n"
            "Icon=app.corrivan.Corrivan\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Writer and reader have to agree: the text made for a new entry must read as on. Adding a line
  // or comment containing "Hidden=true" to the entry would break this, as the reader looks for
  // plain substrings.
  EXPECT_TRUE(cv::autostart_text_is_on(text.value()));
}

// Gives each test its own folder for made-up os-release files, so the results don't depend on the
// system that runs the tests.
class OsRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = cvtest::make_test_root("os-release");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes a file into the test's folder and returns its path. Binary mode keeps CRLF and invalid
  // UTF-8 bytes exactly as given, and the unnamed stream closes at the end of its statement, so
  // the text is on disk before the path is returned.
  std::string file(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // A path with no file behind it. The test adds a number to each name it does create, so none of
  // them can collide with this one.
  std::string missing() const { return (dir_ / "missing").string(); }
  fs::path dir_;
};

// A file is passed over when it is missing, isn't UTF-8, or has no line that starts exactly with
// PRETTY_NAME=, so an indented or lower-case key doesn't count. An empty value does count and ends
// the search: the row with "PRETTY_NAME=" in its first file gives "" and not "Other". With no file
// left the answer is "Linux".
TEST_F(OsRelease, FirstPrettyNameOfTheFirstFileThatHasOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // empty text: a missing file
    std::string expected;
  } cases[] = {
      {"quoted value of the second file", {{"", ""}, {"etc", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n"}},
       "Debian GNU/Linux 12"},
      {"unquoted", {{"a", "PRETTY_NAME=Fedora Linux 40\n"}}, "Fedora Linux 40"},
      {"single quotes are kept", {{"a", "PRETTY_NAME='Arch Linux'\n"}}, "'Arch Linux'"},
      {"every double quote at both ends goes", {{"a", "PRETTY_NAME=\"\"Odd\"\"\n"}}, "Odd"},
      {"CRLF lines", {{"a", "ID=x\r\nPRETTY_NAME=\"Windows-made\"\r\n"}}, "Windows-made"},
      {"empty value is used", {{"a", "PRETTY_NAME=\n"}, {"b", "PRETTY_NAME=Other\n"}}, ""},
      {"first line wins", {{"a", "PRETTY_NAME=One\nPRETTY_NAME=Two\n"}}, "One"},
      {"no such line: the next file", {{"a", "NAME=Nothing\n PRETTY_NAME=indented\npretty_name=lower\n"},
                                       {"b", "PRETTY_NAME=Next"}}, "Next"},
      {"not UTF-8: the next file", {{"a", "PRETTY_NAME=\xFF\xFE\n"}, {"b", "PRETTY_NAME=Clean\n"}}, "Clean"},
      {"none at all", {{"", ""}, {"a", "ID=debian\n"}}, "Linux"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    int n = 0;
    // An empty name picks the missing path. The counter goes up just for files that are written,
    // so in the first row the second entry becomes "etc1". The order of the list is kept, as it
    // decides which file wins.
    for (const auto& [name, text] : c.files)
      paths.push_back(name.empty() ? missing() : file(name + std::to_string(++n), text));
    EXPECT_EQ(cv::operating_system_name(paths), c.expected) << c.name;
  }
}

// The QEMU part comes from the first install whose ok is the boolean true. In the first row 6.0 is
// skipped because it doesn't work, and 8.2.2 is taken although 9.0 follows. A working build whose
// version isn't a text still counts as found, which leaves the space for the version empty.
TEST(VersionLine, EngineVersionFirstWorkingQemuAndTheSystem) {
  // Without an engine version the line gives this build's own.
  const std::string built = std::string("Version ") + cv::kVersion;
  struct Case {
    const char* name;
    json host;
    std::string line;
  } cases[] = {
      {"everything", json::parse(R"({"version":"0.3.1","installs":[{"ok":false,"version":"6.0"},{"ok":true,"version":"8.2.2"},{"ok":true,"version":"9.0"}]})"),
       "Version 0.3.1 \u00B7 QEMU 8.2.2 \u00B7 Debian"},
      {"nothing known", json::object(), built + " \u00B7 QEMU not found \u00B7 Debian"},
      {"null host", json(), built + " \u00B7 QEMU not found \u00B7 Debian"},
      {"empty version, ok not a boolean", json::parse(R"({"version":"","installs":[{"ok":"true","version":"7"}]})"),
       built + " \u00B7 QEMU not found \u00B7 Debian"},
      {"working build without a version", json::parse(R"({"installs":[5,{"ok":true,"version":7}]})"),
       built + " \u00B7 QEMU  \u00B7 Debian"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::version_line(c.host, "Debian"), c.line) << c.name;
  // An empty system name isn't replaced here, so the line ends in its separator. The fallback
  // "Linux" comes from operating_system_name instead.
  EXPECT_EQ(cv::version_line(json::object(), ""), built + " \u00B7 QEMU not found \u00B7 ");
}

// A member of the wrong type is treated like one that isn't there, so a damaged settings file
// leads to defaults and not to an exception.
TEST(GeneralReadings, MembersCountOnlyWithTheirType) {
  const json host = {{"data_dir", "/srv/engine"}};
  // The folder is looked up in the settings first, then in the engine's host data, and is empty
  // when neither has it. An empty text in the settings counts as not set.
  EXPECT_EQ(cv::library_folder({{"data_dir", "/home/u/vms"}}, host), "/home/u/vms");
  EXPECT_EQ(cv::library_folder({{"data_dir", ""}}, host), "/srv/engine");
  EXPECT_EQ(cv::library_folder({{"data_dir", 3}}, host), "/srv/engine");
  EXPECT_EQ(cv::library_folder(json(), json::object()), "");
  EXPECT_EQ(cv::library_subtitle(""), "\nVirtual machine folders, downloaded images and logs.");

  EXPECT_EQ(cv::current_theme({{"theme", "dark"}}), "dark");
  EXPECT_EQ(cv::current_theme({{"theme", ""}}), "system");
  EXPECT_EQ(cv::current_theme({{"theme", true}}), "system");

  // Closing to the tray is on by default, and just the boolean false turns it off. The text
  // "false" leaves it on.
  EXPECT_TRUE(cv::close_to_tray_on(json::object()));
  EXPECT_TRUE(cv::close_to_tray_on({{"close_to_tray", "false"}}));
  EXPECT_FALSE(cv::close_to_tray_on({{"close_to_tray", false}}));

  // Reading the list drops the number 5 but keeps the empty text, the repeated "/a" and the order.
  const auto folders = cv::image_folder_list(json::parse(R"({"image_folders":["/a",5,"/b","","/a"]})"));
  EXPECT_EQ(folders, (std::vector<std::string>{"/a", "/b", "", "/a"}));
  // Removing a folder takes out every equal entry, here both "/a", so a repeated folder doesn't
  // survive its removal.
  EXPECT_EQ(cv::folders_without(folders, "/a"), (std::vector<std::string>{"/b", ""}));
  // No value means the folder is already listed and there is no new list to save. Otherwise the
  // folder goes at the end and the existing entries stay as they are, repeats included.
  EXPECT_FALSE(cv::folders_with(folders, "/b").has_value());
  EXPECT_EQ(cv::folders_with(folders, "/c"), (std::vector<std::string>{"/a", "/b", "", "/a", "/c"}));
  EXPECT_TRUE(cv::image_folder_list({{"image_folders", "/a"}}).empty());
}

// Keeps the tables readable. The parser throws on malformed text, so a typo in a row fails the
// test instead of passing as an empty build.
json build(const char* text) { return json::parse(text); }

// The ok member decides both texts. A working build shows its version in the title and its
// accelerators and number of architectures below the path; any other shows the bare label with the
// error below the path. Members that aren't texts are left out of the lists, so ["tcg",7] gives
// "TCG", and an archs member that isn't a list counts as 0.
TEST(QemuRows, TitlesAndSubtitlesOfEachKindOfBuild) {
  struct Case {
    const char* name;
    json item;
    std::string title;
    std::string subtitle;
    // True just when detected is the boolean false, meaning the engine didn't find the build
    // itself. A missing member, as in the "Bare" row, or the text "false" gives a build that can't
    // be removed.
    bool removable;
  } cases[] = {
      {"working, two accelerators and architectures",
       build(R"({"id":"sys-x86_64","label":"QEMU x86-64","path":"/usr/bin/qemu-system-x86_64","version":"7.2.9","ok":true,"accels":["kvm","tcg"],"archs":["x86_64","i386"],"detected":true})"),
       "QEMU x86-64 \u00B7 7.2.9", "/usr/bin/qemu-system-x86_64\nAccelerators: KVM, TCG \u00B7 2 architectures", false},
      {"working, one architecture, no accelerators",
       build(R"({"label":"Mine","path":"/opt/q","version":"9.0","ok":true,"archs":["riscv64"],"detected":false})"),
       "Mine \u00B7 9.0", "/opt/q\nAccelerators: none \u00B7 1 architecture", true},
      {"working without a version, archs not a list",
       build(R"({"label":"Bare","path":"/b","ok":true,"archs":"x86_64","accels":["tcg",7]})"), "Bare \u00B7 ",
       "/b\nAccelerators: TCG \u00B7 0 architectures", false},
      {"not working", build(R"({"label":"Broken","path":"/x","version":"1.0","ok":false,"error":"missing libslirp.so.0","detected":false})"),
       "Broken", "/x\nmissing libslirp.so.0", true},
      {"ok not a boolean, detected not a boolean", build(R"({"label":"L","path":"/p","ok":1,"detected":"false"})"), "L",
       "/p\n", false},
      {"not an object", json(42), "", "\n", false},
  };
  for (const auto& c : cases) {
    const cv::QemuInstall b = cv::read_qemu_install(c.item);
    EXPECT_EQ(cv::qemu_install_title(b), c.title) << c.name;
    EXPECT_EQ(cv::qemu_install_subtitle(b), c.subtitle) << c.name;
    EXPECT_EQ(b.removable, c.removable) << c.name;
  }
}

TEST(QemuRows, WorkingBuildsChoicesAndTheDefault) {
  const json host = build(R"({"installs":[{"id":"a","label":"A","version":"1","ok":false},"junk",
    {"id":"b","label":"B","version":"2","ok":true},{"label":"C","ok":true}]})");
  // Entries aren't filtered at this stage: the text "junk" counts as a build with empty fields,
  // which makes four. The working list below drops it because it has no ok member.
  EXPECT_EQ(cv::all_qemu_installs(host).size(), 4u);
  const auto working = cv::working_qemu_installs(host);
  // Two remain, B and the build without an id. Stopping here on another count keeps the choices
  // below from failing in confusing ways.
  ASSERT_EQ(working.size(), 2u);
  const cv::ComboOptions choices = cv::default_install_choices(working);
  // Each choice pairs the id that gets saved with the text shown. C has neither id nor version, so
  // it becomes an empty id with "C ()".
  EXPECT_EQ(choices, (cv::ComboOptions{{"b", "B (2)"}, {"", "C ()"}}));
  EXPECT_EQ(cv::default_install_current({{"default_install", "b"}}, host, choices), "b");
  // An empty setting is matched against the choices like any other id. C's id is empty, so it is
  // picked here; with the list "two" below, which has no empty id, the same setting falls through
  // to the engine's default.
  EXPECT_EQ(cv::default_install_current({{"default_install", ""}}, host, choices), "");
  // A build that doesn't work, or none named: the first working one shows.
  EXPECT_EQ(cv::default_install_current({{"default_install", "a"}}, host, choices), "b");
  EXPECT_EQ(cv::default_install_current({{"default_install", 3}}, host, {{"b", "B"}}), "b");
  // None set: the one the engine runs new machines on, when it is a choice.
  const cv::ComboOptions two{{"b", "B (2)"}, {"x", "X (2)"}};
  EXPECT_EQ(cv::default_install_current({{"default_install", ""}}, {{"default_install", "x"}}, two), "x");
  // A setting that names one of the choices wins over the engine's own default.
  EXPECT_EQ(cv::default_install_current({{"default_install", "b"}}, {{"default_install", "x"}}, two), "b");
  // The engine's default has to be a choice as well. "a" isn't in the list, so the first choice
  // shows, and the row can't end up with an id it doesn't offer.
  EXPECT_EQ(cv::default_install_current({{"default_install", ""}}, {{"default_install", "a"}}, two), "b");
  EXPECT_EQ(cv::working_qemu_installs(json::parse(R"({"installs":[{"ok":true}]})")).size(), 1u);
  EXPECT_TRUE(cv::all_qemu_installs({{"installs", "none"}}).empty());
}

// The first argument tells whether QEMU comes built into the app, and the pointer is null when no
// build works. The texts differ on both, because a built-in QEMU can't be fixed by installing one
// or looking again.
TEST(QemuRows, DescriptionAndWarning) {
  cv::QemuInstall working;
  working.ok = true;
  working.version = "8.2.0";
  const std::string finds = "Corrivan finds QEMU on its own: on PATH and in the usual places. ";
  EXPECT_EQ(cv::qemu_group_description(false, &working),
            finds + "Look again after installing or updating it, or add one with Add QEMU.");
  EXPECT_EQ(cv::qemu_group_description(false, nullptr),
            finds + "Install it from here, or look again after installing it yourself, or add one with Add QEMU.");
  const std::string built_in = " is built into this edition of Corrivan, for x86-64, i386, ARM64, ARM, RISC-V 64 and "
                               "PowerPC 64 virtual machines. It updates with the app.";
  EXPECT_EQ(cv::qemu_group_description(true, &working), "QEMU 8.2.0" + built_in);
  // An empty version isn't the same as no working build: the text keeps the space meant for the
  // version, so two spaces follow "QEMU", while the null case below has one.
  working.version.clear();
  EXPECT_EQ(cv::qemu_group_description(true, &working), "QEMU " + built_in);
  EXPECT_EQ(cv::qemu_group_description(true, nullptr), "QEMU" + built_in);
  EXPECT_EQ(cv::no_qemu_warning_body(true), "Corrivan's built-in QEMU didn't start. Reinstall Corrivan.");
  EXPECT_EQ(cv::no_qemu_warning_body(false), "Install QEMU, or install it yourself and choose Look again.");
}

// An activity is a repeat when its text and its progress are both exactly equal. No progress
// differs from a progress of 0.0, so the change between the two still counts as news. NaN isn't
// equal even to itself, so it can't be taken for a repeat.
TEST(QemuActivityLine, RepeatsAreRecognisedAndFractionsClamped) {
  const auto act = [](std::string text, std::optional<double> p) { return cv::QemuActivity{std::move(text), p}; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<cv::QemuActivity> stored;
    cv::QemuActivity next;
    bool same;
  } cases[] = {
      {"nothing stored", std::nullopt, act("Installing QEMU\u2026", std::nullopt), false},
      {"same text, no progress", act("a", std::nullopt), act("a", std::nullopt), true},
      {"same text and progress", act("a", 0.5), act("a", 0.5), true},
      {"progress changed alone", act("a", 0.5), act("a", 0.6), false},
      {"progress appeared", act("a", std::nullopt), act("a", 0.0), false},
      {"progress went", act("a", 0.0), act("a", std::nullopt), false},
      {"text differs by a byte", act("a", 0.5), act("a ", 0.5), false},
      {"NaN never equal", act("a", nan), act("a", nan), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::same_activity(c.stored, c.next), c.same) << c.name;

  EXPECT_EQ(cv::activity_fraction(1.7), 1.0);
  EXPECT_EQ(cv::activity_fraction(-0.2), 0.0);
  EXPECT_EQ(cv::activity_fraction(0.25), 0.25);
  // NaN needs its own handling: comparisons with it are false, so an ordinary clamp to 0 and 1
  // would hand it back unchanged.
  EXPECT_EQ(cv::activity_fraction(nan), 0.0);
}

// While the job runs, a missing and an empty message both give the general text, so the line
// doesn't end in a bare colon. The progress is passed on as it is, and stays without a value until
// the job has one.
TEST(QemuInstallTexts, ActivityAndEndOfTheJob) {
  cv::Job job;
  job.id = "j1";
  job.state = "running";
  EXPECT_EQ(cv::installing_activity(job).text, "Installing QEMU\u2026");
  EXPECT_FALSE(cv::installing_activity(job).progress.has_value());
  job.message = "";
  EXPECT_EQ(cv::installing_activity(job).text, "Installing QEMU\u2026");
  job.message = "Unpacking qemu-utils";
  job.progress = 0.2;
  EXPECT_EQ(cv::installing_activity(job).text, "Installing QEMU: Unpacking qemu-utils");
  EXPECT_EQ(cv::installing_activity(job).progress, 0.2);

  struct Case {
    const char* state;
    std::optional<std::string> message;
    // No value means the job's end needs no notice. That holds for "done" and for a state the code
    // doesn't know; "cancelled" and "failed" each give one.
    std::optional<cv::SettingsNotice> notice;
  } cases[] = {
      {"done", "Installed", std::nullopt},
      {"finished-somehow", std::nullopt, std::nullopt},
      {"cancelled", "Cancelled by you", cv::SettingsNotice{"QEMU wasn't installed", cv::NoticeKind::Info,
                                                             "The installation was cancelled."}},
      {"failed", "E: Unable to locate package swtpm",
       cv::SettingsNotice{"QEMU wasn't installed", cv::NoticeKind::Error, "E: Unable to locate package swtpm"}},
      {"failed", "", cv::SettingsNotice{"QEMU wasn't installed", cv::NoticeKind::Error, "The installation failed."}},
      {"failed", std::nullopt,
       cv::SettingsNotice{"QEMU wasn't installed", cv::NoticeKind::Error, "The installation failed."}},
  };
  for (const auto& c : cases) {
    // The job from above is reused, with state and message replaced in each row. Its progress
    // stays at 0.2 and doesn't affect the notice. The cancelled row shows that the job's own
    // message is ignored there, while a failed job shows its message if it has one.
    job.state = c.state;
    job.message = c.message;
    EXPECT_EQ(cv::install_end_notice(job), c.notice) << c.state;
  }
}

// Just the boolean true in can_run leads to the offer to install; the text "true" and the number 1
// are refusals. An offer names the tool and the command and ignores the reason. A refusal shows
// the reason, adds the command after a blank line if there is one, and has "OK" as its button.
TEST(QemuInstallTexts, OfferDialogs) {
  const std::string command = "pkexec env DEBIAN_FRONTEND=noninteractive apt-get install -y qemu-system-x86";
  struct Case {
    const char* name;
    json reply;
    bool can_run;
    std::string text;
    std::string secondary;
    std::string accept;
  } cases[] = {
      {"can run", {{"can_run", true}, {"tool", "apt"}, {"command", command}}, true, "Install QEMU?",
       "Corrivan installs QEMU with apt. Your computer asks for your password first.\n\n" + command, "Install"},
      {"can run, no tool or command", {{"can_run", true}}, true, "Install QEMU?",
       "Corrivan installs QEMU with . Your computer asks for your password first.\n\n", "Install"},
      {"can run, reason ignored", {{"can_run", true}, {"tool", "dnf"}, {"reason", "x"}}, true, "Install QEMU?",
       "Corrivan installs QEMU with dnf. Your computer asks for your password first.\n\n", "Install"},
      {"empty object", json::object(), false, "Corrivan can't install QEMU here", "", "OK"},
      {"not an object", json::array({1}), false, "Corrivan can't install QEMU here", "", "OK"},
      {"can_run the text true", {{"can_run", "true"}, {"reason", "No pkexec."}}, false,
       "Corrivan can't install QEMU here", "No pkexec.", "OK"},
      {"can_run the number 1", {{"can_run", 1}, {"reason", "R"}, {"command", command}}, false,
       "Corrivan can't install QEMU here", "R\n\nThe command: " + command, "OK"},
      {"reason and empty command", {{"can_run", false}, {"reason", "No desktop session."}, {"command", ""}}, false,
       "Corrivan can't install QEMU here", "No desktop session.", "OK"},
      {"tool of another type", {{"can_run", true}, {"tool", 5}, {"command", "c"}}, true, "Install QEMU?",
       "Corrivan installs QEMU with . Your computer asks for your password first.\n\nc", "Install"},
  };
  for (const auto& c : cases) {
    const cv::InstallOfferText offer = cv::install_offer_text(cv::read_install_setup(c.reply));
    EXPECT_EQ(offer.can_run, c.can_run) << c.name;
    EXPECT_EQ(offer.text, c.text) << c.name;
    EXPECT_EQ(offer.secondary, c.secondary) << c.name;
    EXPECT_EQ(offer.accept_label, c.accept) << c.name;
  }
}

// The members are checked in order: existing, then ok, then error. A build that is already listed
// therefore gives the "Already listed" notice even when the reply also says it failed to run.
TEST(QemuAddReply, NoticeByOutcome) {
  const cv::SettingsNotice listed{"Already listed", cv::NoticeKind::Info, "Corrivan already uses that QEMU."};
  const cv::SettingsNotice no_start{"That QEMU didn't run", cv::NoticeKind::Warning, "Corrivan couldn't start it."};
  struct Case {
    const char* name;
    json reply;
    // No value stands for success, when a notice left from an earlier try has to go.
    std::optional<cv::SettingsNotice> notice;
  } cases[] = {
      {"existing comes first", {{"existing", true}, {"ok", true}}, listed},
      {"existing and not ok", {{"existing", true}, {"ok", false}, {"error", "x"}}, listed},
      {"ok clears", {{"existing", false}, {"ok", true}}, std::nullopt},
      {"the engine's error", {{"ok", false}, {"error", "qemu-system-riscv64: missing libslirp.so.0"}},
       cv::SettingsNotice{"That QEMU didn't run", cv::NoticeKind::Warning, "qemu-system-riscv64: missing libslirp.so.0"}},
      {"empty error", {{"ok", false}, {"error", ""}}, no_start},
      {"error not a text", {{"ok", false}, {"error", 3}}, no_start},
      {"ok the text true", {{"ok", "true"}}, no_start},
      {"not an object", json("fine"), no_start},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::added_qemu_notice(c.reply), c.notice) << c.name;
}

// The merge works on top-level members: each one in the partial replaces the old one whole, lists
// included, and members it doesn't mention stay, even unknown ones. The lan member is skipped, so
// a password sent for saving doesn't end up in the settings held in memory. If the partial isn't
// an object, or the settings are neither an object nor null, nothing changes.
TEST(SettingsSave, MergeTakesEveryMemberButLan) {
  struct Case {
    const char* name;
    json settings;
    json partial;
    json merged;
  } cases[] = {
      {"replaces", {{"theme", "light"}, {"zz_unknown", 1}}, {{"theme", "dark"}}, {{"theme", "dark"}, {"zz_unknown", 1}}},
      {"adds a missing member", {{"theme", "light"}}, {{"close_to_tray", false}},
       {{"theme", "light"}, {"close_to_tray", false}}},
      {"lists whole", {{"image_folders", {"/a", "/b"}}}, {{"image_folders", {"/b"}}}, {{"image_folders", {"/b"}}}},
      {"lan never", {{"lan", {{"enabled", false}}}}, {{"lan", {{"enabled", true}, {"password", "secret12"}}}},
       {{"lan", {{"enabled", false}}}}},
      {"lan left out, others taken", json::object(), {{"lan", {{"hostname", "x"}}}, {"theme", "dark"}}, {{"theme", "dark"}}},
      {"null becomes an object", json(), {{"theme", "dark"}}, {{"theme", "dark"}}},
      {"empty partial changes nothing", json(), json::object(), json()},
      {"not an object partial", {{"theme", "light"}}, json::array({1}), {{"theme", "light"}}},
      {"settings of another type stay", json::array({1}), {{"theme", "dark"}}, json::array({1})},
  };
  for (const auto& c : cases) {
    // The merge changes its first argument in place, and the rows are const here, so each one
    // works on a copy.
    json settings = c.settings;
    cv::merge_saved_setting(settings, c.partial);
    EXPECT_EQ(settings, c.merged) << c.name;
  }
  // Just the boolean true asks for a restart; the text "true" or a missing member doesn't.
  EXPECT_TRUE(cv::restart_required({{"restart_required", true}}));
  EXPECT_FALSE(cv::restart_required({{"restart_required", "true"}}));
  EXPECT_FALSE(cv::restart_required({{"restart_required", false}}));
  EXPECT_FALSE(cv::restart_required(json::object()));
}

// FLATPAK_ID belongs to the whole process, so the test clears it before the first check and again
// at the end. Left set, it would make later tests in the same run see a Flatpak.
TEST(SettingsValues, FlatpakFromThePackagingOrTheEnvironment) {
  ::unsetenv("FLATPAK_ID");
  EXPECT_FALSE(cv::is_flatpak(json::object()));
  EXPECT_TRUE(cv::is_flatpak({{"packaging", "flatpak"}}));
  EXPECT_FALSE(cv::is_flatpak({{"packaging", "deb"}}));
  ::setenv("FLATPAK_ID", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_FALSE(cv::is_flatpak(json()));
  ::setenv("FLATPAK_ID", "app.corrivan.Corrivan", 1);
  // Either sign is enough: the variable makes it a Flatpak even though the packaging says "deb".
  EXPECT_TRUE(cv::is_flatpak({{"packaging", "deb"}}));
  ::unsetenv("FLATPAK_ID");
}

// Whatever is missing or of the wrong type reads as off or empty, so a lan member that is a plain
// text gives the same view as none at all.
TEST(NetworkReadings, LanMembersByType) {
  const cv::LanView off = cv::read_lan(json::object());
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.password_set);
  EXPECT_TRUE(off.urls.empty());
  EXPECT_EQ(off.hostname, "");
  EXPECT_FALSE(cv::read_lan({{"lan", "on"}}).enabled);
  EXPECT_FALSE(cv::read_lan({{"lan", {{"enabled", "true"}}}}).enabled);

  // One reply mixes good and bad members to show that each is judged by itself. The number 8443 is
  // dropped from the addresses without losing the two around it, and "yes" isn't a boolean, so the
  // certificate doesn't count as self-signed.
  const cv::LanView lan = cv::read_lan(json::parse(R"({"lan":{"enabled":true,"password_set":true,
    "urls":["https://study-pc.local:8443/",8443,"https://192.168.1.5:8443/"],"mdns_name":"",
    "hostname":"","tls_fingerprint":"AB:CD","tls_self_signed":"yes","password":"never read"}})"));
  EXPECT_TRUE(lan.enabled);
  EXPECT_TRUE(lan.password_set);
  EXPECT_EQ(lan.urls, (std::vector<std::string>{"https://study-pc.local:8443/", "https://192.168.1.5:8443/"}));
  // An empty mdns_name is read as no name, which lets the subtitle fall back to its general
  // wording. An empty hostname simply stays an empty text.
  EXPECT_FALSE(lan.mdns_name.has_value());
  EXPECT_EQ(lan.tls_fingerprint, "AB:CD");
  EXPECT_FALSE(lan.tls_self_signed);

  EXPECT_EQ(cv::network_name_subtitle(std::string("study-pc.local")), "Others find this computer as study-pc.local.");
  EXPECT_EQ(cv::network_name_subtitle(std::nullopt), "Others find this computer by this name, followed by .local.");
  EXPECT_EQ(cv::certificate_subtitle("AB:CD", false), "Your own certificate.\nAB:CD");
  EXPECT_EQ(cv::certificate_subtitle("AB:CD", true),
            "Corrivan's own. The first visit warns that it's self-signed: check the browser shows this fingerprint, "
            "then continue.\nAB:CD");
  EXPECT_EQ(cv::password_row_subtitle(true), "Set. Every device signs in with it.");
  EXPECT_EQ(cv::password_button_label(false), "Set password\u2026");
}

// A rule the code doesn't know is handled like "blocked" and offers the button, while a missing
// rule or one that isn't a text gives no row. A Flatpak gets no row whatever the rule says. The
// port is cut to a whole number, 9443.7 to 9443, and reads as 0 when missing or not a number.
TEST(NetworkReadings, FirewallRowByRule) {
  const std::string blocked = "The firewall is blocking other devices. Allowing Corrivan asks for permission once.";
  struct Case {
    const char* name;
    json firewall;
    bool flatpak;
    std::optional<std::string> subtitle;
    bool allow;
  } cases[] = {
      {"not needed", {{"rule", "not_needed"}, {"port", 8443}}, false,
       "Nothing on this computer is blocking other devices.", false},
      {"allowed", {{"rule", "allowed"}, {"port", 8443}}, false, "Other devices are allowed in on port 8443.", false},
      {"allowed, fraction dropped", {{"rule", "allowed"}, {"port", 9443.7}}, false,
       "Other devices are allowed in on port 9443.", false},
      {"allowed, no port", {{"rule", "allowed"}}, false, "Other devices are allowed in on port 0.", false},
      {"allowed, port a text", {{"rule", "allowed"}, {"port", "8443"}}, false, "Other devices are allowed in on port 0.",
       false},
      {"blocked", {{"rule", "blocked"}}, false, blocked, true},
      {"any other rule", {{"rule", "mystery"}}, false, blocked, true},
      {"no rule", {{"port", 8443}}, false, std::nullopt, false},
      {"rule not a text", {{"rule", 1}}, false, std::nullopt, false},
      {"no firewall state", json(), false, std::nullopt, false},
      {"Flatpak", {{"rule", "blocked"}}, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto row = cv::firewall_row(c.firewall, c.flatpak);
    // Both sides have to agree on whether there is a row before either is opened. Rows that expect
    // none then end at the continue, so the subtitle below is read just where it exists.
    ASSERT_EQ(row.has_value(), c.subtitle.has_value()) << c.name;
    if (!row) continue;
    EXPECT_EQ(row->subtitle, *c.subtitle) << c.name;
    EXPECT_EQ(row->offers_allow, c.allow) << c.name;
  }
}

// Length is counted in characters, not bytes. Seven é take 14 bytes and would pass a byte count of
// 8, yet they are refused; eight of them are accepted.
TEST(NetworkReadings, PasswordRuleCountsCharacters) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool can_set;
    // Kept apart from can_set because both can be false: a password that is too short, or a second
    // field that is still empty, stops the button without claiming that the two differ. Once the
    // second field has text, any difference shows, even if it is just the start of the first.
    bool mismatch;
  } cases[] = {
      {"7 characters twice", "1234567", "1234567", false, false},
      {"8 characters twice", "12345678", "12345678", true, false},
      {"8 non-ASCII characters (16 bytes)", "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
       "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", true, false},
      {"7 non-ASCII characters (14 bytes)", "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
       "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", false, false},
      {"only the first typed", "correct horse", "", false, false},
      {"second differs", "correct horse", "correct", false, true},
      {"same length, differ", "abcdefgh", "abcdefgH", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::password_can_be_set(c.first, c.second), c.can_set) << c.name;
    EXPECT_EQ(cv::password_mismatch_shown(c.first, c.second), c.mismatch) << c.name;
  }
}

// The typed name is trimmed and then compared with the loaded one, and no value means there is
// nothing to save. Trimming covers Unicode spaces too, here U+3000 in front and U+00A0 behind,
// which a check for ASCII spaces would leave in the name.
TEST(NetworkReadings, NameChangeTrimsAndSkipsTheLoadedName) {
  EXPECT_EQ(cv::network_name_change("  study-pc \t", "corrivan"), "study-pc");
  EXPECT_EQ(cv::network_name_change("\u3000study-pc\u00A0", "corrivan"), "study-pc");
  EXPECT_FALSE(cv::network_name_change("  corrivan  ", "corrivan").has_value());
  EXPECT_FALSE(cv::network_name_change("corrivan", "corrivan").has_value());
  // A name of nothing but spaces is a change to the empty name, not the absence of a change. With
  // an empty name already loaded, as in the next line, there is nothing to save.
  EXPECT_EQ(cv::network_name_change("   ", "corrivan"), "");
  EXPECT_FALSE(cv::network_name_change("", "").has_value());
}

}  // namespace
