// api/settings/firewall and .../allow with a fake firewall-cmd, and ufw through a
// test-only configuration file and a fake pkexec.
#include <gtest/gtest.h>

#include "daemon/engine_fixture.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// Splits on newlines, so a file with no trailing newline still gives its last line, and an empty
// one gives an empty vector.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_text_file(file));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// One engine goes through every state: the marker files are looked at on each run of the fake
// script, so creating or removing one changes its next answer without a restart.
TEST(Firewall, FirewalldGivesEachRuleAndOpensThePort) {
  EngineRoot root;
  const fs::path bin = root.path / "fakes", s = root.path / "fw";
  fs::create_directories(s);
  // State files: running, open (the port is allowed), refuse (polkit says no); calls are logged.
  write_script(bin / "firewall-cmd",
               "S=" + s.string() + "\n"
               "case \"$1\" in\n"
               "--state) [ -e $S/running ] && { echo running; exit 0; }; echo 'not running'; exit 252;;\n"
               "--query-port=*) [ -e $S/open ] && { echo yes; exit 0; }; echo no; exit 1;;\n"
               "esac\n"
               "echo \"$@\" >> $S/calls\n"
               "[ -e $S/refuse ] && { echo 'Authorization failed.'; exit 11; }\n"
               "[ \"$1\" = --reload ] && touch $S/open\n"
               "echo success\n");
  // The fakes come first on PATH, with the rest kept for tools the scripts need, such as touch.
  // The ufw configuration named here is never created, so the host's own can't affect the result.
  EngineProcess engine(root, {.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                      {"CORRIVAN_UFW_CONF", (root.path / "no-ufw.conf").string()}}});
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  ASSERT_EQ(engine.put("api/settings", R"({"lan":{"port":9443}})").status, 200u);

  // Without the running file, --state exits 252.
  EXPECT_EQ(engine.get("api/settings/firewall").json(), json::parse(R"({"rule":"not_needed","port":9443})"));
  const auto nothing = engine.post("api/settings/firewall/allow", "{}");
  EXPECT_EQ(nothing.status, 409u);
  EXPECT_EQ(nothing.json()["error"], "There's no firewall to change.");

  std::ofstream(s / "running") << "";
  EXPECT_EQ(engine.get("api/settings/firewall").json()["rule"], "blocked");
  // The script tests for refuse after logging the call but before creating open, so a refused
  // change is logged and leaves the port closed.
  std::ofstream(s / "refuse") << "";
  const auto refused = engine.post("api/settings/firewall/allow", "{}");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.json()["error"], "Authorization failed.");
  EXPECT_EQ(engine.get("api/settings/firewall").json()["rule"], "blocked");

  fs::remove(s / "refuse");
  // The refused attempt was logged too; left in place, its lines would come before the ones
  // compared below.
  fs::remove(s / "calls");
  const auto allowed = engine.post("api/settings/firewall/allow", "{}");
  ASSERT_EQ(allowed.status, 200u) << allowed.body;
  EXPECT_EQ(allowed.json(), json::parse(R"({"rule":"allowed","port":9443})"));
  // --state and --query-port exit before the logging line, so only changes show up here. The order
  // counts: the permanent rule has to exist before the reload that puts it into effect.
  EXPECT_EQ(lines_of(s / "calls"), (std::vector<std::string>{"--permanent --add-port=9443/tcp", "--reload"}));
}

TEST(Firewall, UfwIsOpenedThroughPkexecAndRemembered) {
  EngineRoot root;
  const fs::path bin = root.path / "fakes", conf = root.path / "ufw.conf";
  std::ofstream(conf) << "# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n";
  write_script(bin / "ufw", "exit 0\n");
  // This pkexec never runs ufw: it writes its arguments one per line, replacing those of the call
  // before, and exits with the code held in a file.
  write_script(bin / "pkexec", "printf '%s\\n' \"$@\" > " + (root.path / "pkexec-argv").string() + "\n"
                               "exit $(cat " + (root.path / "pkexec-exit").string() + ")\n");
  // 126 is what pkexec returns when the user dismisses the authentication dialog.
  std::ofstream(root.path / "pkexec-exit") << "126";
  EngineProcess engine(root, {.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                      {"CORRIVAN_UFW_CONF", conf.string()}}});
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  EXPECT_EQ(engine.get("api/settings/firewall").json(), json::parse(R"({"rule":"blocked","port":8443})"));
  const auto dismissed = engine.post("api/settings/firewall/allow", "{}");
  EXPECT_EQ(dismissed.status, 409u);
  EXPECT_EQ(dismissed.json()["error"], "The password prompt was dismissed.");

  // Opening the file truncates it, so 0 replaces 126 for the next call.
  std::ofstream(root.path / "pkexec-exit") << "0";
  const auto allowed = engine.post("api/settings/firewall/allow", "{}");
  ASSERT_EQ(allowed.status, 200u) << allowed.body;
  EXPECT_EQ(allowed.json()["rule"], "allowed");
  EXPECT_EQ(lines_of(root.path / "pkexec-argv"),
            (std::vector<std::string>{(bin / "ufw").string(), "allow", "8443/tcp"}));
  // Remembered across engines, and only for that port.
  engine.signal(SIGTERM);
  // The next engine uses the same root, so the first must be gone before it starts.
  ASSERT_EQ(engine.wait_exit(30s), 0);
  EngineProcess again(root, {.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                     {"CORRIVAN_UFW_CONF", conf.string()}}});
  ASSERT_TRUE(again.wait_ready());
  EXPECT_EQ(again.get("api/settings/firewall").json()["rule"], "allowed");
  // The remembered port must not show up in the settings reply.
  EXPECT_FALSE(again.get("api/settings").json()["lan"].contains("firewall_allowed_port"));
  ASSERT_EQ(again.put("api/settings", R"({"lan":{"port":9444}})").status, 200u);
  // The permission was for 8443, so moving to 9444 needs a new one.
  EXPECT_EQ(again.get("api/settings/firewall").json()["rule"], "blocked");
}

}  // namespace
