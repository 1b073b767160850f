#pragma once
// Helpers for tests that run machines under a real engine and real QEMU (TCG):
// machine folders, an event watcher, a binary console client and the clean-up
// of every QEMU a test started.

#include "daemon/engine_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <csignal>
#include <deque>
#include <functional>
#include <set>

namespace cvtest {

// Alive and not a zombie: a QEMU re-parented to an init that does not reap stays a zombie.
inline bool process_alive(int pid) { return pid_alive(pid); }

// Every qemu-system process whose command line mentions this test's root.
inline std::vector<int> qemu_pids_under(const fs::path& root) { return pids_mentioning(root, "qemu-system"); }

// Ends every QEMU of the root; returns how many were still alive.
inline int kill_qemus_under(const fs::path& root) { return kill_processes_mentioning(root, "qemu-system"); }

// A multiboot kernel of a few instructions that writes its message to COM1 and halts.
inline std::string serial_kernel(const std::string& message) {
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  const std::uint32_t magic = 0x1BADB002, flags = 0x00010000;  // addresses in the header, flat binary
  std::string k = u32(magic) + u32(flags) + u32(0u - (magic + flags)) + u32(0x100000) + u32(0x100000) + u32(0) +
                  u32(0) + u32(0x100020);
  const unsigned char code[] = {
      0xBE, 0x34, 0x00, 0x10, 0x00,  // mov esi, message
      0x66, 0xBA, 0xF8, 0x03,        // mov dx, 0x3f8
      0xAC,                          // next: lodsb
      0x84, 0xC0,                    // test al, al
      0x74, 0x03,                    // jz halt
      0xEE,                          // out dx, al
      0xEB, 0xF8,                    // jmp next
      0xF4,                          // halt: hlt
      0xEB, 0xFD,                    // jmp halt
  };
  k.append(reinterpret_cast<const char*>(code), sizeof code);
  return k + message + '\0';
}

// GETs api/vms/{id} until its summary satisfies `pred`; the last summary seen otherwise.
inline std::optional<nlohmann::json> poll_vm(EngineProcess& engine, const std::string& id,
                                             const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds deadline = 20s, nlohmann::json* last = nullptr) {
  nlohmann::json vm;
  const bool met = wait_until(
      [&] {
        auto r = engine.get("api/vms/" + id);
        vm = r.status == 200 ? r.json()["vm"] : nlohmann::json();
        return r.status == 200 && pred(vm);
      },
      deadline);
  if (last) *last = vm;
  if (!met) return std::nullopt;
  return vm;
}
inline std::optional<nlohmann::json> poll_state(EngineProcess& engine, const std::string& id, const std::string& state,
                                                std::chrono::milliseconds deadline = 20s) {
  return poll_vm(engine, id, [&](const nlohmann::json& vm) { return vm.value("state", "") == state; }, deadline);
}

// A QMP monitor of the test's own, added to a machine with `qmp_side_channel_args`: it acts
// on QEMU behind the engine's back.
inline std::vector<std::string> qmp_side_channel_args(const fs::path& socket) {
  return {"-qmp", "unix:" + socket.string() + ",server=on,wait=off"};
}
inline std::optional<nlohmann::json> qmp_side_channel(const fs::path& socket, const std::string& command) {
  namespace local = boost::asio::local;
  boost::asio::io_context io;
  local::stream_protocol::socket s(io);
  boost::system::error_code ec;
  s.connect(local::stream_protocol::endpoint(socket.string()), ec);
  if (ec) return std::nullopt;
  boost::asio::streambuf in;
  auto next_reply = [&]() -> std::optional<nlohmann::json> {
    for (;;) {
      std::size_t n = boost::asio::read_until(s, in, '\n', ec);
      if (ec) return std::nullopt;
      std::string line(boost::asio::buffers_begin(in.data()), boost::asio::buffers_begin(in.data()) + static_cast<long>(n));
      in.consume(n);
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.contains("return") || msg.contains("error")) return msg;
    }
  };
  auto run = [&](const std::string& cmd) {
    boost::asio::write(s, boost::asio::buffer(nlohmann::json({{"execute", cmd}}).dump() + "\n"), ec);
    return ec ? std::nullopt : next_reply();
  };
  if (!run("qmp_capabilities")) return std::nullopt;
  return run(command);
}

// Follows api/events and waits for "vm" messages that match a predicate.
class EventWatch {
 public:
  explicit EventWatch(EngineProcess& engine) : ws_(engine.open_websocket("api/events")) {}

  // The next vm summary of `id` satisfying `pred`, within `deadline`.
  std::optional<nlohmann::json> wait_vm(const std::string& id, const std::function<bool(const nlohmann::json&)>& pred,
                                        std::chrono::milliseconds deadline = 20s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto text = ws_->read_text(std::max(left, std::chrono::milliseconds(1)));
      if (!text) break;
      auto msg = nlohmann::json::parse(*text, nullptr, false);
      seen_.push_back(*text);
      if (seen_.size() > 20) seen_.pop_front();
      if (msg.value("type", "") != "vm" || !msg.contains("vm")) continue;
      const auto& vm = msg["vm"];
      if (vm.value("id", "") == id && pred(vm)) return vm;
    }
    return std::nullopt;
  }
  std::optional<nlohmann::json> wait_state(const std::string& id, const std::string& state,
                                           std::chrono::milliseconds deadline = 20s) {
    return wait_vm(id, [&](const nlohmann::json& vm) { return vm.value("state", "") == state; }, deadline);
  }
  // For failure messages: the last events seen.
  std::string recent() const {
    std::string s;
    for (const auto& e : seen_) s += e + "\n";
    return s;
  }

 private:
  std::unique_ptr<WebSocketClient> ws_;
  std::deque<std::string> seen_;
};

// A console viewer: binary messages both ways, read as one byte stream.
class ConsoleClient : public WebSocketClient {
 public:
  // Connects with the "binary" subprotocol; false with `refused_status` on refusal.
  bool connect(std::uint16_t port, const std::string& token, const std::string& path) {
    return WebSocketClient::connect(port, path, token, std::string("binary"));
  }

  // Exactly n bytes of the stream (messages may split or pack them).
  std::optional<std::string> read(std::size_t n) {
    while (buffer_.size() < n) {
      auto message = read_text(10s);
      if (!message) return std::nullopt;
      max_message = std::max(max_message, message->size());
      buffer_ += *message;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // RFB as a client up to ServerInit; returns width and height.
  std::optional<std::pair<int, int>> handshake(std::string* version = nullptr) {
    auto v = read(12);
    if (!v) return std::nullopt;
    if (version) *version = *v;
    write_binary("RFB 003.008\n");
    auto count = read(1);
    if (!count || (*count)[0] == 0) return std::nullopt;
    auto types = read(static_cast<unsigned char>((*count)[0]));
    if (!types || types->find('\x01') == std::string::npos) return std::nullopt;
    write_binary(std::string(1, '\x01'));
    auto result = read(4);
    if (!result || *result != std::string(4, '\0')) return std::nullopt;
    write_binary(std::string(1, '\x01'));  // shared
    auto init = read(24);
    if (!init) return std::nullopt;
    auto u16 = [&](std::size_t i) {
      return (static_cast<unsigned char>((*init)[i]) << 8) | static_cast<unsigned char>((*init)[i + 1]);
    };
    std::uint32_t name_len = 0;
    for (int i = 20; i < 24; ++i) name_len = (name_len << 8) | static_cast<unsigned char>((*init)[i]);
    if (!read(name_len)) return std::nullopt;
    return std::make_pair(u16(0), u16(2));
  }

  std::size_t max_message = 0;

 private:
  std::string buffer_;
};

}  // namespace cvtest
