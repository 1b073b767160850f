/*
 * Finds which firewall is active, reports whether a TCP port is open in it, and opens the port on
 * request by running the firewall's own tools. Both state and allow call kind afresh, so a
 * firewall switched on or off in between is noticed. firewalld can be asked about a port; for ufw
 * the answer rests on the port that allow handed to record_ufw earlier.
 */
#include "lan/firewall.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/find_program.hpp"
#include "core/run_program.hpp"
#include "core/test_seams.hpp"

namespace cvd {

namespace {
constexpr auto kQueryTimeout = std::chrono::seconds(10);
constexpr auto kPromptTimeout = std::chrono::minutes(5);  // the user answers polkit's prompt
// pkexec's exit status when the user closes the password dialog, told apart so that it gets its
// own message.
constexpr int kPromptDismissed = 126;
const std::vector<std::string> kAdminDirs = {"/usr/sbin", "/sbin", "/usr/bin"};

std::string first_line(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  // Without a newline, find gives npos and the count is still huge; substr stops at the end of the
  // text.
  std::string line = text.substr(start, text.find('\n', start) - start);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  std::string clean;
  for (char c : line) {
    // Drops control characters, tabs included. The cast keeps bytes from 0x80 up, which a signed
    // char would make negative, so UTF-8 text survives.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c);
  }
  return clean;
}

std::string tool_message(const ProgramOutcome& out, const std::string& tool) {
  // Checked in this order because output and exit status mean something only for a program that
  // started and ended by itself.
  if (!out.started) return tool + " didn't start: " + out.error + ".";
  if (out.timed_out) return tool + " didn't answer in time.";
  const std::string line = first_line(out.output);
  return line.empty() ? tool + " ended with status " + std::to_string(out.exit_code) + "." : line;
}

bool ufw_enabled() {
  std::ifstream in(ufw_conf_path());
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The whole line must match, so a commented-out setting doesn't count. A file that can't be
    // opened yields no lines and reads as disabled.
    if (line == "ENABLED=yes" || line == "ENABLED=\"yes\"") return true;
  }
  return false;
}
}  // namespace

nlohmann::json firewall_json(const FirewallState& s) { return {{"rule", s.rule}, {"port", s.port}}; }

std::string ufw_conf_path() {
  const std::string& file = test_seams().ufw_conf;
  return file.empty() ? "/etc/ufw/ufw.conf" : file;
}

FirewallKind Firewall::kind() const {
  if (const auto cmd = find_program("firewall-cmd", kAdminDirs)) {
    const auto out = run_program({*cmd, "--state"}, kQueryTimeout);
    // The word alone isn't enough, since "not running" contains it too; the exit status must also
    // be 0.
    if (out.started && out.exit_code == 0 && out.output.find("running") != std::string::npos) {
      return FirewallKind::Firewalld;
    }
  }
  if (ufw_enabled()) return FirewallKind::Ufw;
  return FirewallKind::None;
}

FirewallState Firewall::state(std::int64_t port, std::int64_t allowed_port) const {
  FirewallState s{"not_needed", port};
  switch (kind()) {
    case FirewallKind::Firewalld: {
      const auto cmd = find_program("firewall-cmd", kAdminDirs);
      const auto out = run_program({*cmd, "--query-port=" + std::to_string(port) + "/tcp"}, kQueryTimeout);
      // A query that fails to start also reads as blocked, not as an error.
      s.rule = out.started && out.exit_code == 0 ? "allowed" : "blocked";
      break;
    }
    case FirewallKind::Ufw:
      // Its rules are readable by root only: what the engine opened itself is what it knows.
      s.rule = allowed_port == port ? "allowed" : "blocked";
      break;
    case FirewallKind::None:
      break;
  }
  return s;
}

std::optional<FirewallRefusal> Firewall::allow(std::int64_t port,
                                               const std::function<void(std::int64_t)>& record_ufw) const {
  const std::string rule = std::to_string(port) + "/tcp";
  switch (kind()) {
    case FirewallKind::Firewalld: {
      const auto cmd = find_program("firewall-cmd", kAdminDirs);
      const auto add = run_program({*cmd, "--permanent", "--add-port=" + rule}, kPromptTimeout);
      if (!add.started || add.exit_code != 0) return FirewallRefusal{tool_message(add, "firewall-cmd")};
      // The permanent rule changes just the saved configuration; the reload brings it into the
      // running one, which the query in state looks at.
      const auto reload = run_program({*cmd, "--reload"}, kPromptTimeout);
      if (!reload.started || reload.exit_code != 0) return FirewallRefusal{tool_message(reload, "firewall-cmd")};
      return std::nullopt;
    }
    case FirewallKind::Ufw: {
      const auto pkexec = find_program("pkexec");
      const auto ufw = find_program("ufw", kAdminDirs);
      if (!pkexec || !ufw) {
        return FirewallRefusal{"Corrivan needs pkexec and ufw to change the firewall, and one of them is missing."};
      }
      const auto out = run_program({*pkexec, *ufw, "allow", rule}, kPromptTimeout);
      if (out.started && out.exit_code == kPromptDismissed) return FirewallRefusal{"The password prompt was dismissed."};
      if (!out.started || out.exit_code != 0) return FirewallRefusal{tool_message(out, "ufw")};
      // Reached only after ufw succeeded, so a dismissed prompt or an error leaves the recorded
      // port as it was.
      record_ufw(port);
      return std::nullopt;
    }
    case FirewallKind::None:
      break;
  }
  return FirewallRefusal{"There's no firewall to change."};
}

}  // namespace cvd
