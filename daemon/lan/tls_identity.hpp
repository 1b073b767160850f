#pragma once
// The HTTPS listener's key and certificate in $XDG_CONFIG_HOME/corrivan/tls/: a pair the
// user placed there is used as it is and never replaced; otherwise the engine makes a
// self-signed EC P-256 certificate (825 days) for the computer's names and addresses,
// and makes it again when they change. Only the engine's own pair is ever rewritten:
// the caller remembers the fingerprint of the one it made.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/result.hpp"

namespace cvd {

struct TlsNames {
  std::string host_label;               // one RFC 1123 label
  std::vector<std::string> addresses;   // IP literals
};

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;  // SHA-256 of the DER certificate, "AB:CD:…" as browsers show it
  bool self_signed = true;  // made by the engine
};

// "" when `cert_pem` holds no certificate.
std::string certificate_fingerprint(const std::string& cert_pem);

// The names a certificate is for, as "DNS:<name>" and "IP:<address>", sorted.
std::vector<std::string> certificate_names(const std::string& cert_pem);
std::vector<std::string> wanted_names(const TlsNames& names);

// Makes a new self-signed pair for `names`.
cv::Result<TlsIdentity, std::string> make_self_signed(const TlsNames& names);

// The pair to serve from `dir` (key.pem, cert.pem): the user's own when its fingerprint
// isn't `made_fingerprint`; the engine's own, made (again) when missing, for other
// names, or close to expiry. Files the engine writes are 0600.
cv::Result<TlsIdentity, std::string> ensure_tls_identity(const std::filesystem::path& dir, const TlsNames& names,
                                                         const std::string& made_fingerprint);

}  // namespace cvd
