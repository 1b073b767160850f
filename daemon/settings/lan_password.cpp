/*
 * Turns a password into a salted scrypt string and checks a password against such a string. The
 * cost numbers and salt travel inside the string, so lan_password_matches repeats the derivation
 * with those rather than with the constants here, and changing the constants leaves older strings
 * usable.
 */
#include "settings/lan_password.hpp"

#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace cvd {

namespace {
// Memory use is about 128 * r * N: 128 * 8 * 32768 = 32 MiB, under the 64 MiB limit in derive. 16
// would go past that limit and make derive fail.
constexpr int kLogN = 15;
constexpr std::uint64_t kR = 8, kP = 1;
constexpr std::size_t kSaltBytes = 16, kKeyBytes = 32;

std::string base64(const unsigned char* data, std::size_t n) {
  // Four characters per started group of three bytes: 16 bytes give 24, 32 give 44.
  // EVP_EncodeBlock also writes a final zero, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool unbase64(std::string_view text, std::vector<unsigned char>& out) {
  out.assign(3 * text.size() / 4 + 3, 0);
  const int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  if (len < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: 24 characters ending in "==" give 18, less 2 is
  // the 16-byte salt.
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return true;
}

bool derive(std::string_view password, const unsigned char* salt, std::size_t salt_len, int log_n, std::uint64_t r,
            std::uint64_t p, unsigned char* key, std::size_t key_len) {
  return EVP_PBE_scrypt(password.data(), password.size(), salt, salt_len, std::uint64_t{1} << log_n, r, p,
                        64ull * 1024 * 1024, key, key_len) == 1;
}
}  // namespace

// The salt is new at each call, so hashing one password twice gives two different strings.
cv::Result<std::string, std::string> hash_lan_password(std::string_view password) {
  unsigned char salt[kSaltBytes];
  unsigned char key[kKeyBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return cv::make_error(std::string("No random bytes for the password salt."));
  if (!derive(password, salt, sizeof salt, kLogN, kR, kP, key, sizeof key)) {
    return cv::make_error(std::string("The password couldn't be stored."));
  }
  std::string out = "scrypt$" + std::to_string(kLogN) + "$" + std::to_string(kR) + "$" + std::to_string(kP) + "$";
  out += base64(salt, sizeof salt) + "$" + base64(key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

bool lan_password_matches(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = stored.find('$', start);
    // Empty pieces are kept, so a missing field still counts towards the six.
    parts.push_back(stored.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  int log_n = 0;
  std::uint64_t r = 0, p = 0;
  try {
    log_n = std::stoi(std::string(parts[1]));
    r = std::stoull(std::string(parts[2]));
    p = std::stoull(std::string(parts[3]));
  } catch (...) {
    return false;
  }
  std::vector<unsigned char> salt, expected;
  // The range keeps the shift in derive defined. An empty key has to be refused, since comparing
  // zero bytes would match any password.
  if (log_n < 1 || log_n > 20 || !unbase64(parts[4], salt) || !unbase64(parts[5], expected) || expected.empty()) {
    return false;
  }
  std::vector<unsigned char> key(expected.size());
  if (!derive(password, salt.data(), salt.size(), log_n, r, p, key.data(), key.size())) return false;
  // Takes the same time wherever the first difference is.
  return CRYPTO_memcmp(key.data(), expected.data(), key.size()) == 0;
}

}  // namespace cvd
