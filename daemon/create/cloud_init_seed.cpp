/*
 * Checks what the user typed for a guest account and writes the seed texts from settings. Two
 * functions split the key text by the same rules: bad_ssh_key_lines judges the lines, while
 * ssh_key_lines collects them without judging, so the first has to pass before the second's result
 * is used. The text functions validate nothing either; they rely on seed_yaml_string for quoting,
 * and user-data carries the password only as the hash it is given.
 */
#include "create/cloud_init_seed.hpp"

#include "vm/seed_identity.hpp"

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <regex>

namespace cvd {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive them. A final line feed adds an empty line:
// "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The application's rule for a public key line: a known type, then base64 data
// of at least 20 bytes; the comment after it isn't looked at. Control
// characters anywhere are refused too: YAML readers reject some of them.
bool ssh_key_line_ok(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return true;
  if (std::any_of(line.begin(), line.end(), [](char c) {
        // The cast keeps UTF-8 bytes in a key's comment from comparing as negative, and so as
        // controls, where char is signed.
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
      }))
    return false;
  static const char* const kTypes[] = {"ssh-rsa",
                                       "ssh-dss",
                                       "ssh-ed25519",
                                       "ecdsa-sha2-nistp256",
                                       "ecdsa-sha2-nistp384",
                                       "ecdsa-sha2-nistp521",
                                       "sk-ssh-ed25519@openssh.com",
                                       "sk-ecdsa-sha2-nistp256@openssh.com"};
  std::size_t end = 0;
  while (end < line.size() && !is_space(line[end])) ++end;
  std::string_view type = line.substr(0, end);
  // The first word must be the type, so a line that puts authorized_keys options before it is
  // refused.
  if (std::none_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; })) return false;
  std::size_t start = end;
  while (start < line.size() && is_space(line[start])) ++start;
  std::size_t stop = start;
  while (stop < line.size() && !is_space(line[stop])) ++stop;
  std::string_view data = line.substr(start, stop - start);
  // A type with nothing after it leaves `data` empty and fails here.
  if (data.size() < 20) return false;
  return std::all_of(data.begin(), data.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

}  // namespace

bool valid_guest_user(std::string_view name) {
  static const std::regex re("^[a-z_][a-z0-9_-]{0,31}$");
  return std::regex_match(name.begin(), name.end(), re);
}

std::vector<std::size_t> bad_ssh_key_lines(std::string_view keys) {
  std::vector<std::size_t> bad;
  // Trimming comes first, so leading blank lines aren't counted: in "\n\nssh-rsa AAAA" the bad
  // line is number 1, not 3.
  auto lines = lines_of(trim(keys));
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!ssh_key_line_ok(lines[i])) bad.push_back(i + 1);
  return bad;
}

std::vector<std::string> ssh_key_lines(std::string_view keys) {
  std::vector<std::string> out;
  for (auto line : lines_of(keys)) {
    line = trim(line);
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
  }
  return out;
}

std::string hash_password(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libcrypt takes them from the system.
  if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) return "";
  struct crypt_data data;
  // crypt_r needs its structure cleared before the first use.
  std::memset(&data, 0, sizeof data);
  std::string clear(password);
  const char* hashed = crypt_r(clear.c_str(), salt, &data);
  // libcrypt may report failure as a string starting with '*' instead of null, so only a '$' start
  // counts as a hash.
  std::string out = hashed && hashed[0] == '$' ? hashed : "";
  // The clear text goes no further than here.
  std::fill(clear.begin(), clear.end(), '\0');
  // `hashed` may point into `data`, so this has to follow the copy into `out`.
  std::memset(&data, 0, sizeof data);
  return out;
}

std::string meta_data_text(const SeedSettings& s) { return seed_meta_data(s.instance_id, s.hostname); }

std::string user_data_text(const SeedSettings& s) {
  // cloud-init takes user-data as configuration only with this as its first line.
  std::string out = "#cloud-config\n";
  out += "users:\n";
  out += "  - name: " + seed_yaml_string(s.user) + "\n";
  // cloud-init locks a new user's password by default, which would make the hash below useless for
  // logging in.
  out += "    lock_passwd: false\n";
  out += "    passwd: " + seed_yaml_string(s.password_hash) + "\n";
  out += "    shell: \"/bin/bash\"\n";
  out += "    sudo: \"ALL=(ALL) NOPASSWD:ALL\"\n";
  // Without keys the heading is left out too, since a heading with no items would read as null.
  if (!s.ssh_keys.empty()) {
    out += "    ssh_authorized_keys:\n";
    for (const auto& k : s.ssh_keys) out += "      - " + seed_yaml_string(k) + "\n";
  }
  out += "ssh_pwauth: true\n";
  return out;
}

// The pattern matches names such as eth0, ens3 and enp1s0, so the text needn't know which one the
// guest will use. With a match given, "primary" is just a label.
std::string network_config_text() {
  return "version: 2\n"
         "ethernets:\n"
         "  primary:\n"
         "    match:\n"
         "      name: \"e*\"\n"
         "    dhcp4: true\n";
}

}  // namespace cvd
