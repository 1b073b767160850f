/*
 * Draws random bytes from the kernel, writes bytes as hex and compares tokens by their digests.
 * The random functions share one loop that fills its buffer whole or throws, so no identifier
 * comes from a partly filled one. TokenCheck keeps the digest rather than the token, and a header
 * check ends in the same comparison as a bare token.
 */
#include "core/token.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace cvd {

namespace {
void fill_random(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    // getrandom may give fewer bytes than asked for, so the next round continues after them.
    done += static_cast<std::size_t>(got);
  }
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}
}  // namespace

std::string random_uuid() {
  unsigned char b[16];
  fill_random(b, sizeof b);
  // Version and variant bits go over random ones: 0xab in byte 6 becomes 0x4b, 0xff in byte 8
  // becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string sha256_hex(std::string_view text) {
  const auto digest = sha256(text);
  return lower_hex(digest.data(), digest.size());
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  fill_random(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  return lower_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string lower_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 15]);
  }
  return hex;
}

TokenCheck::TokenCheck(std::string_view token) : digest_(sha256(token)) {}

bool TokenCheck::matches(std::string_view presented) const {
  const auto given = sha256(presented);
  // Both digests are 32 bytes, whatever the length presented.
  return CRYPTO_memcmp(given.data(), digest_.data(), digest_.size()) == 0;
}

bool TokenCheck::matches_header(std::string_view authorization) const {
  // Matched exactly, capitals and single space included; a second space would count as part of the
  // token.
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.substr(0, kScheme.size()) != kScheme) {
    matches(authorization);  // same work either way
    return false;
  }
  return matches(authorization.substr(kScheme.size()));
}

}  // namespace cvd
