/*
 * Turns the output of a QEMU that ended during its start into a refusal text and a problem.
 * explain_start_failure finds QEMU's last complaint, matches its opening against the options in
 * `owners` and words it by the owning setting. A missing file and a refused host forward get
 * sentences of their own; what can't be tied to an option goes through plain() with the last line.
 */
#include "vm/start_failure.hpp"

#include "format/text_transforms.hpp"
#include "vm/vm_problems.hpp"

#include <filesystem>
#include <regex>

namespace cvd {

namespace {

// QEMU's lines begin with a time stamp under -msg timestamp=on.
std::string without_stamp(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT[0-9:.]+Z )");
  std::smatch m;
  return std::regex_search(line, m, stamp) ? line.substr(static_cast<std::size_t>(m.length(0))) : line;
}

bool has_stamp(const std::string& line) { return without_stamp(line).size() != line.size(); }

// QEMU's own full stop, once.
StartFailure plain(const std::string& last_line) {
  return {cv::as_sentence("QEMU stopped as it started: " + last_line), problem_qemu_exited(last_line)};
}

}  // namespace

bool kvm_failed_in(const std::vector<std::string>& lines) {
  // The two literals join into one pattern, so the bar ending the first still has an alternative
  // after it. A bar at the very end would add an empty alternative, which matches every line.
  static const std::regex failed(R"(KVM internal error|kvm run failed|failed to initiali[sz]e kvm|KVM_[A-Z_]+ failed|)"
                                 R"(not supported by this hypervisor|kvm: entry failed)",
                                 std::regex::icase);
  for (const auto& line : lines) {
    if (std::regex_search(line, failed)) return true;
  }
  return false;
}

StartFailure explain_start_failure(const std::vector<std::string>& lines, const std::string& program,
                                   const std::vector<OptionOwner>& owners, const std::string& last_line) {
  const std::string prefix = std::filesystem::path(program).filename().string() + ": ";
  // QEMU's own complaint: the last of its lines that starts with its name,
  // followed by the lines that carry it on (they have no time stamp).
  std::size_t at = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (without_stamp(lines[i]).rfind(prefix, 0) == 0) {
      at = i;
      break;
    }
  }
  // A prefix of only ": " means `program` has no file name, so QEMU's own lines can't be told
  // apart.
  if (at == lines.size() || prefix.size() == 2) return plain(last_line);
  std::string said = without_stamp(lines[at]).substr(prefix.size());
  for (std::size_t i = at + 1; i < lines.size() && !has_stamp(lines[i]); ++i) said += " " + lines[i];

  // The longest option QEMU's text begins with: its value can hold ": ".
  const OptionOwner* owner = nullptr;
  std::size_t taken = 0;
  // With values "x" and "x: y" under -drive, "-drive x: y: failed" begins with both echoes; the
  // longer one wins, leaving "failed" as the message.
  for (const auto& o : owners) {
    const std::string echo = o.option + " " + o.value + ": ";
    if (echo.size() > taken && said.rfind(echo, 0) == 0) {
      owner = &o;
      taken = echo.size();
    }
  }
  if (!owner) return plain(last_line);
  const std::string message = said.substr(taken);

  std::smatch m;
  static const std::regex gone(R"(^Could not open '(.*)': No such file or directory$)");
  if (!owner->file_what.empty() && std::regex_match(message, m, gone)) {
    const std::string path = m[1].str();
    return {owner->file_what + " " + path + " is missing.", problem_missing_file(owner->file_what, path)};
  }
  static const std::regex forward(R"(^Could not set up host forwarding rule '(?:tcp|udp):(\[[^\]]*\]|[^:]*):(\d{1,5})-[^']*:(\d{1,5})'$)");
  if (std::regex_match(message, m, forward)) {
    std::string addr = m[1].str();
    if (addr.size() >= 2 && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
    if (addr.empty()) addr = "0.0.0.0";
    const std::int64_t port = std::stoll(m[2].str()), guest = std::stoll(m[3].str());
    return {"Port " + std::to_string(port) + " on " + addr + " is already in use.",
            problem_port_in_use(port, addr, guest)};
  }
  const std::string named = owner->setting + ": " + message;
  return {cv::as_sentence("QEMU stopped as it started: " + named), problem_qemu_exited(named)};
}

}  // namespace cvd
