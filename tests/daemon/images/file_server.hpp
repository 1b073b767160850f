/*
 * Runs an HTTP/1.1 server inside the test process: one thread accepts, and each accepted
 * connection gets its own thread that parses request headers and passes them to `answer`, looping
 * for as long as the connection may be reused. The test thread changes what is served and reads
 * what was asked through maps and lists guarded by `mu_`, so both can happen while responses are
 * in flight. The TLS context and the port are fixed before the accepting thread starts and are
 * read without the lock. Destruction wakes the blocked threads first and then joins them, so the
 * server must outlive the transfers a test still cares about.
 */
#pragma once
// A small loopback HTTP(S) file server for download tests: Beast parses the
// requests; bodies are written by hand so the server can honour Range/If-Range,
// throttle, stall, drop the connection after N bytes, redirect, or answer with an
// error. With a TestCa it speaks TLS with a certificate for 127.0.0.1 signed by a CA
// the test writes to a file (CORRIVAN_CA_FILE).
//
//   cvtest::FileServer server;
//   cvtest::ServedFile f;  f.body = "...";  f.drop_after = 400;
//   server.serve("/a.iso", f);
//   ... engine downloads server.url("/a.iso") ...
//   server.requests_for("/a.iso")  // what came, with Range and If-Range

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace cvtest {

// A CA and a server certificate for 127.0.0.1 / localhost, made fresh for each test.
struct TestCa {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {
// What `write` puts in a memory BIO, as text.
template <typename Write>
std::string pem_text(Write write) {
  // The memory BIO owns the buffer that `data` points into, so the text is copied out before the
  // BIO is freed.
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem_of(X509* cert) {
  return pem_text([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

// `issuer` supplies the key identifier when an authority key identifier is built; for the
// self-signed CA it is the certificate itself. X509_add_ext stores a copy, so the local extension
// is freed here.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate with no issuer name; the caller sets the issuer, adds
// extensions, signs last and frees it. The public key is set here because the "hash" subject key
// identifier is computed from it.
inline X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past, so a small clock difference does not make a fresh
  // certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}
}  // namespace detail

inline TestCa make_test_ca() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = detail::new_cert(ca_key, "Corrivan test CA", 1);
  // Issuer equals subject, which makes this the self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  detail::add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  detail::add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate is built: its "keyid:always" extension copies
  // this identifier from the CA.
  detail::add_ext(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = detail::new_cert(key, "127.0.0.1", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  detail::add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  // A client that connects to a literal address checks it against an IP entry here; a DNS entry
  // would not match 127.0.0.1.
  detail::add_ext(cert, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  detail::add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  detail::add_ext(cert, ca, NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not its own, and after all the extensions, since the signature
  // covers them.
  X509_sign(cert, ca_key, EVP_sha256());

  TestCa out;
  out.ca_pem = detail::pem_of(ca);
  out.cert_pem = detail::pem_of(cert);
  out.key_pem = detail::pem_text([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// How one path is answered. An error status wins over `redirect`, and `redirect` wins over
// content; `disk_file` is used instead of `body` when both are set. The drop and stall limits
// count bytes sent in the current response, not offsets in the file: with `stall_after` 300, a
// client resuming at 300 receives bytes 300 to 599 before it stalls again.
struct ServedFile {
  std::string body;                         // the content, or
  std::string disk_file;                    // a file on disk (large bodies)
  std::string etag = "\"v1\"";              // "" for none
  std::string last_modified;                // "" for none
  std::string redirect;                     // answer 302 with this Location
  std::int64_t throttle_bps = 0;            // 0: as fast as it goes
  std::optional<std::int64_t> drop_after;   // the first response closes after N body bytes
  std::optional<std::int64_t> stall_after;  // every response stops sending after N bytes
  std::optional<std::int64_t> claimed_length;  // Content-Length that doesn't match the body
  bool honour_ranges = true;
  unsigned later_status = 0;                // every request after the first gets this status
};

// A header the client did not send shows up as an empty string.
struct SeenRequest {
  std::string target;
  std::string range;
  std::string if_range;
};

class FileServer {
 public:
  explicit FileServer(std::optional<TestCa> tls = std::nullopt) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      // The context takes its own references to the certificate and key, so the local ones can be
      // freed below.
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back; servers in
    // parallel tests do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the new thread uses the socket and context set up above.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FileServer() {
    {
      // Setting the flag and shutting down the open sockets under one lock leaves no gap for a new
      // connection to slip through: `accept_loop` checks the flag under the same lock before it
      // registers a socket. The shutdown makes blocked reads and writes return. The lock is
      // released before the joins, since connection threads need it to finish.
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor is joined first so that `connections_` can no longer grow while it is walked.
    // The TLS context goes last because the connection threads use it.
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : connections_) t.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  void serve(const std::string& path, ServedFile file) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(file);
    // Forgetting the path makes its next request count as the first again, which re-arms
    // `drop_after` and holds off `later_status`. A status set by `fail_with` stays in force.
    served_.erase(path);
  }
  // Every later request for `path` gets this status (0: serve normally again).
  void fail_with(const std::string& path, unsigned status) {
    std::lock_guard lock(mu_);
    fail_status_[path] = status;
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Matches without the query string, so "/a.iso?x=1" is found under "/a.iso" while its `target`
  // keeps the query. Requests are recorded before they are answered, so failed and interrupted
  // ones are included.
  std::vector<SeenRequest> requests_for(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<SeenRequest> out;
    for (const auto& r : seen_)
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }

 private:
  // Plain socket or TLS over it.
  struct Link {
    int fd = -1;
    SSL* ssl = nullptr;
    long read(char* buf, std::size_t n) {
      if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
      return ::recv(fd, buf, n, 0);
    }
    // Sends all n bytes or returns false; a send may take only part of the buffer. MSG_NOSIGNAL
    // makes a plain socket closed by the client return an error instead of raising SIGPIPE in the
    // test process.
    bool write(const char* data, std::size_t n) {
      while (n > 0) {
        const long w = ssl ? SSL_write(ssl, data, static_cast<int>(n)) : ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
      }
      return true;
    }
  };

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // The destructor has already shut down the sockets it knew of, so a late arrival is closed
      // here rather than given a thread that nothing would wake.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] { connection(fd); });
    }
  }

  void connection(int fd) {
    Link link{fd, nullptr};
    if (ctx_) {
      link.ssl = SSL_new(ctx_);
      SSL_set_fd(link.ssl, fd);
      // A failed handshake only skips the request loop; the cleanup below still runs and closes
      // the socket through the `fd` parameter.
      if (SSL_accept(link.ssl) != 1) link.fd = -1;
    }
    // Lives across requests, so bytes read beyond one header are kept for the next parser.
    std::string pending;
    while (link.fd >= 0) {
      namespace http = boost::beast::http;
      http::request_parser<http::empty_body> parser;
      boost::beast::error_code ec;
      while (!parser.is_header_done()) {
        if (!pending.empty()) {
          const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
          pending.erase(0, used);
          // An incomplete header is not a failure: what the parser did not consume stays in
          // `pending` and is offered again with the next read.
          if (ec == http::error::need_more) ec = {};
          if (ec) break;
          if (parser.is_header_done()) break;
        }
        char buf[16384];
        const long n = link.read(buf, sizeof buf);
        if (n <= 0) {
          // Marks a closed or failed read so that the check after the loop ends the connection.
          ec = http::error::end_of_stream;
          break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
      }
      if (ec) break;
      const auto& req = parser.get();
      if (!answer(link, std::string(req.target()), std::string(req[http::field::range]),
                  std::string(req[http::field::if_range])))
        break;
    }
    if (link.ssl) {
      SSL_shutdown(link.ssl);
      SSL_free(link.ssl);
    }
    // Unregistering and closing happen under one lock. Otherwise the destructor could shut down a
    // descriptor number already reused for something else.
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  // False: the connection is to close.
  bool answer(Link& link, const std::string& target, const std::string& range, const std::string& if_range) {
    ServedFile f;
    bool found = false, drop = false;
    unsigned fail = 0;
    const std::string path = target.substr(0, target.find('?'));
    {
      std::lock_guard lock(mu_);
      seen_.push_back({target, range, if_range});
      const auto it = files_.find(path);
      if (it != files_.end()) {
        // A copy, so a `serve` call during the transfer does not change this response. It also
        // copies `body` for each request, which is why large content belongs in `disk_file`.
        f = it->second;
        found = true;
        const bool first = served_.insert(path).second;
        if (f.drop_after && first) drop = true;
        if (f.later_status && !first) fail = f.later_status;
      }
      // Looked up even for a path that was never served, and overrides `later_status`.
      if (auto st = fail_status_.find(path); st != fail_status_.end() && st->second) fail = st->second;
    }
    if (!found || fail) {
      const unsigned status = fail ? fail : 404;
      const std::string head = "HTTP/1.1 " + std::to_string(status) + " No\r\nContent-Length: 0\r\n\r\n";
      return link.write(head.data(), head.size());
    }
    if (!f.redirect.empty()) {
      const std::string head = "HTTP/1.1 302 Found\r\nLocation: " + f.redirect + "\r\nContent-Length: 0\r\n\r\n";
      return link.write(head.data(), head.size());
    }
    int file_fd = -1;
    std::int64_t size = static_cast<std::int64_t>(f.body.size());
    if (!f.disk_file.empty()) {
      file_fd = ::open(f.disk_file.c_str(), O_RDONLY | O_CLOEXEC);
      size = file_fd < 0 ? 0 : static_cast<std::int64_t>(::lseek(file_fd, 0, SEEK_END));
    }
    std::int64_t start = 0;
    // If-Range that matches neither validator means the client's partial copy is stale, so its
    // Range is ignored and the whole content goes out with 200.
    const bool validator_ok = if_range.empty() || if_range == f.etag || if_range == f.last_modified;
    if (f.honour_ranges && validator_ok && range.rfind("bytes=", 0) == 0) {
      // Parsing stops at the dash, so only the start is used and the response runs to the end.
      // "bytes=400-" on 1000 bytes gives "bytes 400-999/1000" and a length of 600.
      start = std::stoll(range.substr(6));
      // Covers a client that already has everything: "bytes=1000-" on 1000 bytes gets 416 with the
      // total size.
      if (start >= size) {
        if (file_fd >= 0) ::close(file_fd);
        const std::string head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                 std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n";
        return link.write(head.data(), head.size());
      }
    }
    // A range from 0 is the whole content and is answered with 200.
    std::string head = start > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
    if (!f.etag.empty()) head += "ETag: " + f.etag + "\r\n";
    if (!f.last_modified.empty()) head += "Last-Modified: " + f.last_modified + "\r\n";
    if (start > 0)
      head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
              std::to_string(size) + "\r\n";
    head += "Content-Length: " + std::to_string(f.claimed_length.value_or(size - start)) + "\r\n\r\n";
    bool ok = link.write(head.data(), head.size());
    const auto began = std::chrono::steady_clock::now();
    std::int64_t sent = 0;
    // Also the upper limit for one write from `body`. Throttled responses use small chunks so the
    // rate is smooth.
    std::vector<char> chunk(f.throttle_bps > 0 ? 4096 : 1 << 20);
    while (ok && start + sent < size) {
      if (drop && sent >= *f.drop_after) return false;
      if (f.stall_after && sent >= *f.stall_after) {
        wait_until_stopped(link.fd);
        return false;
      }
      std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), size - start - sent);
      // Trims the last chunk to end exactly at the limit: with 1000 bytes and `drop_after` 400,
      // one write of 400 goes out and the next pass ends the connection. A limit at or above the
      // bytes left has no effect, because the loop finishes first.
      if (drop) n = std::min(n, *f.drop_after - sent);
      if (f.stall_after) n = std::min(n, *f.stall_after - sent);
      if (file_fd >= 0) {
        // The descriptor's own offset was left at the end by the size check, so each read names
        // its position.
        n = ::pread(file_fd, chunk.data(), static_cast<std::size_t>(n), start + sent);
        if (n <= 0) break;
        ok = link.write(chunk.data(), static_cast<std::size_t>(n));
      } else {
        ok = link.write(f.body.data() + start + sent, static_cast<std::size_t>(n));
      }
      sent += n;
      if (f.throttle_bps > 0) {
        // Measured from the start of the body, so time spent writing is not added to the delay: at
        // 8192 bytes a second, the first 4096 bytes are due after 500 ms.
        const auto due = began + std::chrono::microseconds(sent * 1000000 / f.throttle_bps);
        std::unique_lock lock(mu_);
        // Returns true only when the server is stopping, which cuts a slow transfer short instead
        // of holding up the destructor.
        if (stopped_.wait_until(lock, due, [&] { return stopping_; })) ok = false;
      }
    }
    if (file_fd >= 0) ::close(file_fd);
    // A body that disagrees with its Content-Length leaves the client unable to tell where the
    // next response starts, so the connection is not reused.
    return ok && !f.claimed_length;
  }

  // A stalled response: hold the connection until the client leaves or the server stops.
  void wait_until_stopped(int fd) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      // The 100 ms limit bounds how long a stop goes unnoticed, as this wait does not use
      // `stopped_`.
      if (::poll(&p, 1, 100) > 0) return;  // closed or wrote again: either way it has gone
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards `stopping_`, the descriptor and thread lists, and the maps and logs below.
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::map<std::string, ServedFile> files_;
  std::map<std::string, unsigned> fail_status_;
  std::set<std::string> served_;  // paths answered since serve()
  std::vector<SeenRequest> seen_;
};

}  // namespace cvtest
