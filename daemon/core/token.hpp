#pragma once
// The bearer token and random identifiers, from getrandom(2).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvd {

// `bytes` random bytes as lower-case hex (2 digits per byte).
std::string random_hex(std::size_t bytes);

// Bytes as lower-case hex, 2 digits each (digests, identifiers).
std::string lower_hex(const unsigned char* data, std::size_t size);

// A random (version 4) UUID in its usual text form.
std::string random_uuid();

// SHA-256 of `text` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// Compares a presented token with ours in constant time: SHA-256 of both, CRYPTO_memcmp,
// so neither the content nor the length of the token leaks through timing.
class TokenCheck {
 public:
  explicit TokenCheck(std::string_view token);
  bool matches(std::string_view presented) const;
  // Checks an Authorization header value: "Bearer <token>".
  bool matches_header(std::string_view authorization) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

}  // namespace cvd
