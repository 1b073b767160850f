// The cloud-init seed: user-data that no value can add keys to, the password
// only as its hash, and the ISO that QEMU attaches.

#include "create/cloud_init_seed.hpp"
#include "vm/seed_identity.hpp"
#include "vm/seed_iso.hpp"

#include "daemon/engine_fixture.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace cvd {
namespace {

// YAML lines of the form `key: value` at the top level and under the user.
std::vector<std::string> keys_of(const std::string& yaml) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while (pos < yaml.size()) {
    std::size_t nl = yaml.find('\n', pos);
    // On a last line without a line break nl is npos, and substr cuts the oversized count down to
    // what is left.
    std::string line = yaml.substr(pos, nl - pos);
    // Going to the end explicitly matters: npos + 1 wraps to 0 and would start the text over
    // without end.
    pos = nl == std::string::npos ? yaml.size() : nl + 1;
    // Blank lines have nothing to find. A list item opening with a quote is a string value, so a
    // colon inside it must not count as a key.
    std::size_t start = line.find_first_not_of(" -");
    if (start == std::string::npos || line[start] == '"' || line[start] == '#') continue;
    std::size_t colon = line.find(':', start);
    // Indentation and the list dash stay in the key, so "  - name" also shows how deep it is
    // nested; a key that slipped to another level would not match.
    if (colon != std::string::npos) keys.push_back(line.substr(0, colon));
  }
  return keys;
}

TEST(SeedFiles, HostileValuesStayInsideTheirStrings) {
  SeedSettings s;
  s.instance_id = "0e1c4d2a-0000-4000-8000-000000000001";
  s.hostname = "box";
  s.user = "user";
  s.password_hash = "$6$salt$hash";
  // The first key closes the quote and breaks the line, so written raw it would add a top-level
  // runcmd. In the second, ": " and " #" would start a mapping and a comment if the string were
  // unquoted.
  s.ssh_keys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH comment\"\nruncmd: [rm -rf /]",
                "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAB x: y # é"};
  const std::string user_data = user_data_text(s);
  const std::vector<std::string> expected{"users",        "  - name",      "    lock_passwd", "    passwd",
                                          "    shell",    "    sudo",       "    ssh_authorized_keys", "ssh_pwauth"};
  EXPECT_EQ(keys_of(user_data), expected) << user_data;
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  // cloud-init goes by this first line to recognise the format.
  EXPECT_EQ(user_data.rfind("#cloud-config\n", 0), 0u);
  EXPECT_NE(user_data.find("\\nruncmd"), std::string::npos) << "the line break is an escape inside the string";
  EXPECT_NE(user_data.find("\\u00e9"), std::string::npos) << "non-ASCII text is escaped";

  SeedSettings odd = s;
  odd.hostname = "h\"\nx: 1";
  odd.instance_id = "id\nother: 2";
  EXPECT_EQ(keys_of(meta_data_text(odd)), (std::vector<std::string>{"instance-id", "local-hostname"}));
}

// A copy's new identity replaces the two values and keeps what else the
// meta-data says, however the old file was written.
TEST(SeedFiles, ARenewedIdentityReplacesOnlyItsTwoValues) {
  const std::string fresh = "instance-id: \"new-id\"\nlocal-hostname: \"copy\"\n";
  struct Case {
    const char* name;
    const char* old_text;
    std::string renewed;
  };
  // The new pair lands where the first of the two old keys stood: in the hand-made file that is
  // above public-keys, although local-hostname came last. With neither key present it goes at the
  // end, and a flow mapping is replaced whole.
  const Case cases[] = {
      {"as the engine writes it", "instance-id: \"old\"\nlocal-hostname: \"wonderland\"\n", fresh},
      {"other keys kept in place", "# made by hand\ninstance-id: old\npublic-keys:\n  - ssh-ed25519 AAAA\nlocal-hostname: x\n",
       "# made by hand\n" + fresh + "public-keys:\n  - ssh-ed25519 AAAA\n"},
      {"quoted keys, no final line break", "\"instance-id\": 'old'\n'local-hostname': x", fresh},
      {"a value over several lines", "local-hostname: |\n  wonder\n  land\ninstance-id: old\n", fresh},
      {"no identity yet", "network-interfaces: none\n", "network-interfaces: none\n" + fresh},
      {"a flow mapping", "{\"instance-id\": \"old\", \"local-hostname\": \"x\"}\n", fresh},
      {"empty", "", fresh},
  };
  for (const Case& c : cases) EXPECT_EQ(renewed_meta_data(c.old_text, "new-id", "copy"), c.renewed) << c.name;
}

TEST(SeedFiles, UserNamesAndKeyLinesFollowTheirRules) {
  struct Name {
    const char* name;
    bool ok;
  };
  // The last two names sit on either side of the length limit: 26 letters and 6 digits make 32,
  // which passes, and one more digit makes 33.
  for (const Name& n : {Name{"user", true}, Name{"_svc", true}, Name{"a-b_9", true}, Name{"", false},
                        Name{"Root", false}, Name{"9lives", false}, Name{"a b", false}, Name{"x\ny", false},
                        Name{"abcdefghijklmnopqrstuvwxyz012345", true}, Name{"abcdefghijklmnopqrstuvwxyz0123456", false}})
    EXPECT_EQ(valid_guest_user(n.name), n.ok) << n.name;

  const std::string keys =
      "\n\n# laptop\n"
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGv me@laptop\n"
      "ssh-ed25519 AAAAshort\n"
      "\n"
      "ssh-rsa\n"
      "ssh-foo AAAAC3NzaC1lZDI1NTE5AAAAIGv\n"
      "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbm-stp\n"
      "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t\n";
  // Numbers count from 1 at the first line that isn't blank: "# laptop" is 1, the good key 2,
  // "AAAAshort" 3. The blank line between keys still counts as 4, so the bare "ssh-rsa" is 5.
  EXPECT_EQ(bad_ssh_key_lines(keys), (std::vector<std::size_t>{3, 5, 6, 7}));
  // Splitting only trims and drops comments and blank lines; it doesn't judge the key, as "AAAA"
  // comes through.
  EXPECT_EQ(ssh_key_lines("  ssh-ed25519 AAAA x  \n# c\n\n"), (std::vector<std::string>{"ssh-ed25519 AAAA x"}));
}

TEST(SeedFiles, ThePasswordIsASaltedSha512Hash) {
  const std::string a = hash_password("correct horse");
  const std::string b = hash_password("correct horse");
  ASSERT_EQ(a.rfind("$6$", 0), 0u) << a;
  EXPECT_NE(a, b) << "each hash has its own salt";
  EXPECT_EQ(a.find("correct"), std::string::npos);
  struct crypt_data data;
  // crypt_r needs its work area zeroed before the first call.
  std::memset(&data, 0, sizeof data);
  // Given a full hash as its setting, crypt_r takes the method and salt from it, so the right
  // password gives the same text again. The result may live in data, so it is compared before the
  // next call reuses that.
  EXPECT_STREQ(crypt_r("correct horse", a.c_str(), &data), a.c_str());
  EXPECT_STRNE(crypt_r("wrong horse", a.c_str(), &data), a.c_str());
}

TEST(SeedIso, IsIso9660WithJolietNamesAndTheCidataLabel) {
  auto iso = build_seed_iso({{"meta-data", "instance-id: \"x\"\n"}, {"user-data", "#cloud-config\n"},
                             {"network-config", "version: 2\n"}});
  ASSERT_TRUE(iso.ok()) << iso.error();
  const std::string& bytes = iso.value();
  // Stops here on a short image, since substr below throws when it starts past the end.
  ASSERT_GT(bytes.size(), 18u * 2048);
  // The primary volume descriptor (sector 16) and a Joliet supplementary one after it.
  EXPECT_EQ(bytes.substr(16 * 2048, 6), std::string("\x01" "CD001"));
  // ISO 9660 names are upper-case; Joliet keeps "cidata" as written (UCS-2).
  EXPECT_EQ(bytes.substr(16 * 2048 + 40, 6), "CIDATA");
  bool joliet = false;
  // Volume descriptors follow one another, a sector each, so the Joliet one is looked for rather
  // than expected at a fixed sector.
  for (std::size_t sector = 17; sector < 32 && !joliet; ++sector) {
    std::string d = bytes.substr(sector * 2048, 2048);
    // Type 2 alone is just a supplementary descriptor; the escape sequence "%/E" at byte 88 marks
    // it as Joliet. Its label has two bytes a letter, high byte first, so the expected string
    // needs its length of 12 given: it begins with a zero byte.
    if (d[0] == '\x02' && d.substr(1, 5) == "CD001" && d.substr(88, 3) == "%/E")
      joliet = d.substr(40, 12) == std::string("\0c\0i\0d\0a\0t\0a", 12);
    // Type 255 ends the descriptor set; what follows is other data.
    if (d[0] == '\xff') break;
  }
  EXPECT_TRUE(joliet);

  cvtest::EngineRoot root;
  const std::string dir = (root.path / "cloud-init").string();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/meta-data") << "instance-id: \"a\"\n";
  std::ofstream(dir + "/user-data") << "#cloud-config\nusers: []\n";
  // There is no network-config in this folder, so the seed can be built without one. Each stream
  // above is a temporary that closes at the end of its statement, so both files are complete by
  // now.
  ASSERT_TRUE(write_seed_iso(dir).ok());
  std::string out = cvtest::read_text_file(dir + "/seed.iso");
  EXPECT_EQ(out.substr(16 * 2048 + 40, 6), "CIDATA");
  // A link in place of a seed file is not followed.
  std::filesystem::remove(dir + "/user-data");
  // The target exists and is readable, so the failure below comes from the link and not from a
  // missing file.
  std::filesystem::create_symlink("/etc/passwd", dir + "/user-data");
  EXPECT_FALSE(write_seed_iso(dir).ok());
}

}  // namespace
}  // namespace cvd
