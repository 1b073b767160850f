#pragma once
// A keep-alive HTTP/1.1 client on a bare socket, lighter than the servers it measures:
// the request is formatted once, the reply is read into one reused buffer and only its
// status line and Content-Length are looked at. So what a benchmark times is mostly the
// server's, not the client's. Also: pinning a process (all its threads) to processors.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class RawHttp {
 public:
  // GETs `path` (no leading slash) from 127.0.0.1:port, with the token when not empty.
  RawHttp(std::uint16_t port, const std::string& path, const std::string& token) : port_(port) {
    request_ = "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) request_ += "Authorization: Bearer " + token + "\r\n";
    request_ += "\r\n";
    buf_.resize(1 << 20);
  }
  ~RawHttp() { close(); }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  // One request and its whole reply; the status, 0 when the connection failed. Reopens a
  // connection the server closed (counted in `reconnects`).
  int get() {
    if (fd_ < 0 && !open()) return 0;
    if (!send_all()) {
      close();
      ++reconnects;
      if (!open() || !send_all()) return 0;
    }
    return read_reply();
  }
  std::size_t body_bytes() const { return body_bytes_; }
  // With `keep_body`, the last reply's body (otherwise only its size is known).
  const std::string& body() const { return body_; }
  bool keep_body = false;
  int reconnects = 0;

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all() {
    std::size_t sent = 0;
    while (sent < request_.size()) {
      const ssize_t n = ::send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  int read_reply() {
    std::size_t have = 0, header_end = 0;
    while (true) {
      if (have == buf_.size()) buf_.resize(buf_.size() * 2);
      const ssize_t n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
      if (n <= 0) {
        close();
        return 0;
      }
      have += static_cast<std::size_t>(n);
      const std::string_view seen(buf_.data(), have);
      header_end = seen.find("\r\n\r\n");
      if (header_end != std::string_view::npos) break;
    }
    const std::string_view head(buf_.data(), header_end);
    int status = head.size() > 12 ? std::atoi(head.data() + 9) : 0;
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      static constexpr std::string_view key = "content-length:";
      if (head.size() - (at + 2) < key.size()) break;
      bool match = true;
      for (std::size_t i = 0; i < key.size() && match; ++i)
        match = static_cast<char>(std::tolower(static_cast<unsigned char>(head[at + 2 + i]))) == key[i];
      if (match) length = std::strtoull(head.data() + at + 2 + key.size(), nullptr, 10);
    }
    std::size_t body = have - (header_end + 4);
    if (keep_body) body_.assign(buf_.data() + header_end + 4, body);
    while (body < length) {
      const std::size_t want = std::min(buf_.size(), length - body);
      const ssize_t n = ::recv(fd_, buf_.data(), want, 0);
      if (n <= 0) {
        close();
        return 0;
      }
      if (keep_body) body_.append(buf_.data(), static_cast<std::size_t>(n));
      body += static_cast<std::size_t>(n);
    }
    // A server that sends more than one reply per request is not one we measure.
    if (body != length) status = 0;
    body_bytes_ = length;
    return status;
  }

  std::uint16_t port_;
  std::string request_;
  std::vector<char> buf_;
  std::size_t body_bytes_ = 0;
  std::string body_;
  int fd_ = -1;
};

// "0-1,4" → a CPU set; empty when the text names none.
inline cpu_set_t cpu_list(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const auto dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return set;
}

// The processors named by the variable, else `fallback` ("" = not pinned).
inline std::string cpus_from_env(const char* variable, const std::string& fallback) {
  const char* v = std::getenv(variable);
  return v ? std::string(v) : fallback;
}

// Pins every thread of `pid` (0: this process) to `cpus`; threads made later inherit it.
inline void pin(pid_t pid, const std::string& cpus) {
  if (cpus.empty()) return;
  const cpu_set_t set = cpu_list(cpus);
  const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec))
    ::sched_setaffinity(static_cast<pid_t>(std::stol(t.path().filename().string())), sizeof set, &set);
}

// Pins the calling thread only.
inline void pin_this_thread(const std::string& cpus) {
  if (cpus.empty()) return;
  const cpu_set_t set = cpu_list(cpus);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Pins `pid` and every process below it (nginx's workers), all threads.
inline void pin_tree(pid_t pid, const std::string& cpus) {
  if (cpus.empty()) return;
  pin(pid, cpus);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(text, ')');
    if (n == 0 || !close) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid)
      pin_tree(static_cast<pid_t>(std::stol(name)), cpus);
  }
}

}  // namespace bench
