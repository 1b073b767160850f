#pragma once
// The three files a cloud image reads at its first boot (cloud-init's NoCloud
// seed): meta-data, user-data and network-config. Every value from the user is
// written as a JSON string, which YAML reads as a double-quoted scalar, so no
// value can add keys of its own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vm/seed_iso.hpp"  // kSeedFiles

namespace cvd {

// A guest user name: [a-z_][a-z0-9_-]{0,31}.
bool valid_guest_user(std::string_view name);

// The numbers (from 1, counting every line of the trimmed value) of the lines
// that are neither blank, nor comments, nor OpenSSH public key lines.
std::vector<std::size_t> bad_ssh_key_lines(std::string_view keys);
// The key lines of the value, trimmed, without blank and comment lines.
std::vector<std::string> ssh_key_lines(std::string_view keys);

// A SHA-512 crypt hash ("$6$…") with a random salt; "" when hashing failed.
std::string hash_password(std::string_view password);

struct SeedSettings {
  std::string instance_id;  // the machine's uuid
  std::string hostname;     // one RFC 1123 label
  std::string user;
  std::string password_hash;
  std::vector<std::string> ssh_keys;
};

std::string meta_data_text(const SeedSettings& s);
std::string user_data_text(const SeedSettings& s);
std::string network_config_text();

}  // namespace cvd
