#pragma once
// Publishers' checksums: the expected digest of a download, from a catalogue entry
// or a SUMS file, and the running digest of the bytes as they arrive.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvd {

enum class DigestKind { Sha256, Sha512 };

struct ExpectedDigest {
  DigestKind kind = DigestKind::Sha256;
  std::string hex;  // lower case
};

// A digest given as hex: 64 digits are SHA-256, 128 SHA-512; anything else is none.
std::optional<ExpectedDigest> digest_from_hex(std::string_view hex);

// The line for `file_name` in a SUMS file ("<hex>  name" or "<hex> *name", as
// sha256sum and sha512sum write them; a leading "./" is ignored).
std::optional<ExpectedDigest> digest_from_sums(std::string_view sums, std::string_view file_name);

// SHA-256 or SHA-512 over bytes fed in order.
class RunningDigest {
 public:
  explicit RunningDigest(DigestKind kind);
  ~RunningDigest();
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  void update(const void* data, std::size_t size);
  void reset();            // back to no bytes
  std::string hex_final();  // lower-case hex; ends this digest

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvd
