// The engine and machines every machine-tab test of this program shares.
#include <glib.h>

#include "tab_test_support.hpp"

namespace cvtest {

namespace {

constexpr int kChattyLines = 80;

std::string chatty_first_line() {
  std::string line = "Chatty's first line is long:";
  for (int i = 0; i < 30; ++i) line += " word" + std::to_string(i);
  return line;
}

}  // namespace

std::string chatty_serial_output() {
  // A boot loader clears the screen and names the terminal; each line is coloured.
  std::string out = "\x1b[?25l\x1b[2J\x1b[1;1H\x1b]0;chatty\a" + chatty_first_line() + "\x1b(B\x1b[m\r\n";
  for (int i = 1; i < kChattyLines - 1; ++i)
    out += "\x1b[0;3" + std::to_string(i % 8) + "m line " + std::to_string(i) + "\x1b[0m\x1b[K\r\n";
  return out + "\x1b" "7\x1b[1mthe newest line\x1b" "8\x1b[?25h\r\n";
}

std::vector<std::string> chatty_serial_lines() {
  std::vector<std::string> lines{chatty_first_line()};
  for (int i = 1; i < kChattyLines - 1; ++i) lines.push_back(" line " + std::to_string(i));
  lines.push_back("the newest line");
  return lines;
}

AppHarness& harness() {
  return AppHarness::get([](const EngineRoot& root) {
    // Runner: no disk; a multiboot kernel writes two lines to its serial port,
    // and its network card forwards SSH and Remote Desktop.
    fs::path kernel = root.path / "serial-kernel.bin";
    std::ofstream(kernel, std::ios::binary) << serial_kernel("hello from the guest\r\nsecond line\r\n");
    auto c = tiny_machine("Runner", "00000000-0000-4000-8000-0000000b0001");
    c["extra_args"] = {"-kernel", kernel.string()};
    auto forward = [](int guest_port) {
      return nlohmann::json{{"label", ""}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 0},
                            {"guest_port", guest_port}};
    };
    c["nics"] = {{{"model", "e1000"}, {"forwards", {forward(22), forward(3389)}}}};
    c["cloud_init"] = {{"user", "ada"}};
    c["notes"] = "Test box for the machine tabs.";
    write_machine(root, kRunner, c);
    const fs::path runner_dir = root.data_home() / "corrivan" / "vms" / kRunner;
    fs::create_directories(runner_dir / "cloud-init");
    std::ofstream(runner_dir / "cloud-init" / "meta-data") << "instance-id: runner\n";
    // The guest gets the seed as a disk; what it holds does not matter to these tests.
    std::ofstream(runner_dir / "cloud-init" / "seed.iso", std::ios::binary) << std::string(64 * 1024, '\0');

    // Chatty: no disk, a serial console that fills more than the view.
    fs::path chatty_kernel = root.path / "chatty-kernel.bin";
    std::ofstream(chatty_kernel, std::ios::binary) << serial_kernel(chatty_serial_output());
    auto chatty = tiny_machine("Chatty", "00000000-0000-4000-8000-0000000b0003");
    chatty["extra_args"] = {"-kernel", chatty_kernel.string()};
    chatty["display"]["vnc"] = false;
    write_machine(root, kChatty, chatty);

    // Disky: stopped, with one small qcow2 disk, for snapshots, clones and exports.
    const fs::path disky_dir = root.data_home() / "corrivan" / "vms" / kDisky;
    fs::create_directories(disky_dir);
    const std::string disk = (disky_dir / "disk0.qcow2").string();
    const char* argv[] = {"qemu-img", "create", "-q", "-f", "qcow2", disk.c_str(), "16M", nullptr};
    g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr);
    auto d = tiny_machine("Disky", "00000000-0000-4000-8000-0000000b0002");
    d["disks"] = {{{"id", "disk0"}, {"file", disk}, {"format", "qcow2"}}};
    write_machine(root, kDisky, d);

    // The desktop's handler folder exists from the start, so the toolkit watches it.
    fs::create_directories(root.data_home() / "applications");
  });
}

}  // namespace cvtest
