/*
 * Reads expected digests from hex text or SUMS lines, and computes the actual one over a stream of
 * bytes through OpenSSL's EVP interface. Both sides come out as lower-case hex, so a plain string
 * comparison decides. A RunningDigest is ready for update() once constructed; after hex_final() it
 * needs reset() before it can take bytes again.
 */
#include "images/checksums.hpp"

#include <openssl/evp.h>

#include "core/token.hpp"

namespace cvd {

namespace {
bool all_hex(std::string_view s) {
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return !s.empty();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<ExpectedDigest> digest_from_hex(std::string_view hex) {
  hex = trim(hex);
  if (!all_hex(hex) || (hex.size() != 64 && hex.size() != 128)) return std::nullopt;
  ExpectedDigest d;
  d.kind = hex.size() == 64 ? DigestKind::Sha256 : DigestKind::Sha512;
  d.hex.reserve(hex.size());
  for (char c : hex) d.hex.push_back((c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c);
  return d;
}

std::optional<ExpectedDigest> digest_from_sums(std::string_view sums, std::string_view file_name) {
  std::size_t start = 0;
  while (start < sums.size()) {
    std::size_t end = sums.find('\n', start);
    if (end == std::string_view::npos) end = sums.size();
    // trim() also drops the carriage return of a file with CRLF line ends, which would otherwise
    // stay on the name.
    const std::string_view line = trim(sums.substr(start, end - start));
    start = end + 1;
    const std::size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    // Everything after the first gap is the name, so names with spaces work. "<hex> *./a.iso"
    // loses the blanks, then "*", then "./", leaving "a.iso".
    std::string_view name = line.substr(gap);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name != file_name) continue;
    // A matching line whose first field isn't a digest is passed over, and the search goes on.
    if (auto d = digest_from_hex(line.substr(0, gap))) return d;
  }
  return std::nullopt;
}

struct RunningDigest::Impl {
  // Kept for reset(). EVP_sha256() and EVP_sha512() return static objects, so only ctx has to be
  // freed.
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
};

RunningDigest::RunningDigest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->md = kind == DigestKind::Sha256 ? EVP_sha256() : EVP_sha512();
  impl_->ctx = EVP_MD_CTX_new();
  reset();
}

RunningDigest::~RunningDigest() { EVP_MD_CTX_free(impl_->ctx); }

void RunningDigest::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

void RunningDigest::reset() { EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr); }

std::string RunningDigest::hex_final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return lower_hex(out, len);
}

}  // namespace cvd
