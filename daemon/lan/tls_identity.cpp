/*
 * Picks or makes the certificate and key that HTTPS is served with. ensure_tls_identity compares
 * the fingerprint of cert.pem with the one the caller remembers, and that decides whether the pair
 * may be replaced. The engine's own pair is served again while certificate_names equals
 * wanted_names and expires_soon is false; otherwise make_self_signed builds a new one and both
 * files are written. Nothing is remembered here between calls, so the caller has to keep the
 * fingerprint of a pair returned with self_signed set and pass it in next time.
 */
#include "lan/tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "core/atomic_file.hpp"

namespace cvd {

namespace {
namespace fs = std::filesystem;
constexpr long kValidDays = 825;
// Compared with whole days left: a pair made for 825 days is kept up to day 795 and replaced by
// the first call after that.
constexpr long kRemakeBeforeDays = 30;

// Puts the OpenSSL free function in the type, so the pointers below release their object on early
// returns too.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The BIO reads straight from `pem` without copying it, which is fine because parsing ends before
// the return. Only the first certificate in the text is read; null means there was none.
X509Ptr read_certificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The memory still belongs to the BIO, so the text is copied out before the caller frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The certificate is passed as both issuer and subject because it signs itself.
bool add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not it was added.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null start time means now. An expired certificate gives negative days and so counts as
// expiring, as does a date that can't be compared.
bool expires_soon(X509* cert) {
  int days = 0, seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)) != 1) return true;
  return days < kRemakeBeforeDays;
}
}  // namespace

// Hashes the DER form rather than the PEM text, so line endings or text around the certificate
// don't change the result. 32 bytes give 95 characters.
std::string certificate_fingerprint(const std::string& cert_pem) {
  X509Ptr cert = read_certificate(cert_pem);
  if (!cert) return "";
  // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : digest) {
    if (!out.empty()) out.push_back(':');
    // High half first: 0x4F becomes "4F".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Reads the subject alternative names, not the CN. Kinds other than DNS and IP are skipped, and
// the list is sorted so it can be compared with wanted_names by plain equality.
std::vector<std::string> certificate_names(const std::string& cert_pem) {
  std::vector<std::string> names;
  X509Ptr cert = read_certificate(cert_pem);
  if (!cert) return names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      const auto* s = n->d.dNSName;
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                           static_cast<std::size_t>(ASN1_STRING_length(s))));
    } else if (n->type == GEN_IPADD) {
      const auto* s = n->d.iPAddress;
      const unsigned char* b = ASN1_STRING_get0_data(s);
      // The address is stored as raw bytes in network order, 4 for IPv4 and 16 for IPv6, so the
      // length tells which it is.
      if (ASN1_STRING_length(s) == 4) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy(b, b + 4, bytes.begin());
        names.push_back("IP:" + boost::asio::ip::address_v4(bytes).to_string());
      } else if (ASN1_STRING_length(s) == 16) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(b, b + 16, bytes.begin());
        names.push_back("IP:" + boost::asio::ip::address_v6(bytes).to_string());
      }
    }
  }
  GENERAL_NAMES_free(sans);
  std::sort(names.begin(), names.end());
  return names;
}

// The spelling has to match certificate_names exactly, or ensure_tls_identity would make a new
// certificate at each call.
std::vector<std::string> wanted_names(const TlsNames& names) {
  std::vector<std::string> out = {"DNS:" + names.host_label, "DNS:" + names.host_label + ".local", "DNS:localhost",
                                  "IP:127.0.0.1", "IP:::1"};
  for (const auto& a : names.addresses) {
    boost::system::error_code ec;
    // Parsing and printing again gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1"
    // and then merges with the fixed entry. Text that isn't an address is left out.
    const auto address = boost::asio::ip::make_address(a, ec);
    if (!ec) out.push_back("IP:" + address.to_string());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Builds the pair in memory and writes no files. The key must be set before the extensions, and
// signing comes last because the signature covers all the other fields.
cv::Result<TlsIdentity, std::string> make_self_signed(const TlsNames& names) {
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return cv::make_error(std::string("OpenSSL couldn't make a key"));
  // Versions count from zero, so 2 is X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // a peer's clock a little behind still accepts it
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  // The "hash" subject key identifier below is computed from this key.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corrivan"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(names.host_label.c_str()), -1, -1, 0);
  // Issuer equal to subject is what marks the certificate as self-signed.
  X509_set_issuer_name(cert.get(), subject);
  // The label is letters, digits and hyphens and the addresses are IP literals, so
  // none of them can add an entry to this comma-separated list.
  std::string alt;
  for (const auto& n : wanted_names(names)) alt += (alt.empty() ? "" : ",") + n;
  const bool extended = add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                        add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
                        add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
                        add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
                        add_extension(cert.get(), NID_subject_alt_name, alt);
  // X509_sign returns the signature's length, so zero is the failure value.
  if (!extended || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return cv::make_error(std::string("OpenSSL couldn't make a certificate"));
  }
  BioPtr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return cv::make_error(std::string("OpenSSL couldn't write the certificate"));
  }
  TlsIdentity id;
  id.cert_pem = bio_text(cert_bio.get());
  id.key_pem = bio_text(key_bio.get());
  id.fingerprint = certificate_fingerprint(id.cert_pem);
  id.self_signed = true;
  return id;
}

// A pair that isn't the engine's gives either that pair or an error, without any write. The
// engine's own is made again if its key is missing or unreadable, its names differ or it expires
// soon.
cv::Result<TlsIdentity, std::string> ensure_tls_identity(const fs::path& dir, const TlsNames& names,
                                                         const std::string& made_fingerprint) {
  const fs::path cert_file = dir / "cert.pem", key_file = dir / "key.pem";
  std::error_code ec;
  const bool has_cert = fs::exists(cert_file, ec), has_key = fs::exists(key_file, ec);
  if (has_cert) {
    auto cert_text = read_whole_file(cert_file);
    if (!cert_text.ok()) return cv::make_error("the certificate " + cert_file.string() + " can't be read");
    const std::string fingerprint = certificate_fingerprint(cert_text.value());
    // Without the empty check, a cert.pem that can't be parsed (fingerprint "") would equal an
    // empty made_fingerprint and be overwritten as the engine's own.
    const bool ours = !made_fingerprint.empty() && fingerprint == made_fingerprint;
    if (!ours) {
      // The user's own pair: used as it is, never replaced.
      if (fingerprint.empty()) return cv::make_error(cert_file.string() + " holds no certificate");
      if (!has_key) return cv::make_error(cert_file.string() + " has no key.pem beside it");
      auto key_text = read_whole_file(key_file);
      if (!key_text.ok()) return cv::make_error("the key " + key_file.string() + " can't be read");
      return TlsIdentity{cert_text.value(), key_text.value(), fingerprint, false};
    }
    // Not null here: the fingerprint equals a non-empty one, so this text has already parsed once.
    X509Ptr cert = read_certificate(cert_text.value());
    if (has_key && certificate_names(cert_text.value()) == wanted_names(names) && !expires_soon(cert.get())) {
      auto key_text = read_whole_file(key_file);
      if (key_text.ok()) return TlsIdentity{cert_text.value(), key_text.value(), fingerprint, true};
    }
  } else if (has_key && !made_fingerprint.empty()) {
    // Our key without its certificate: made again below.
  } else if (has_key) {
    return cv::make_error(key_file.string() + " has no cert.pem beside it");
  }
  // Reached with neither file present, or with a pair of the engine's that can't be served any
  // longer.
  auto made = make_self_signed(names);
  if (!made.ok()) return made;
  if (auto m = make_private_dirs(dir); !m.ok()) return cv::make_error(m.error());
  if (auto w = write_file_atomically(key_file, made.value().key_pem, 0600); !w.ok()) return cv::make_error(w.error());
  if (auto w = write_file_atomically(cert_file, made.value().cert_pem, 0600); !w.ok()) return cv::make_error(w.error());
  return made;
}

}  // namespace cvd
