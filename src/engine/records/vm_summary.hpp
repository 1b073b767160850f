#pragma once
// A machine as the engine reports it: identity, state, live figures, its
// running port forwards and the problems the engine sees with it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/machine_state.hpp"
#include "engine/records/read_error.hpp"

namespace cv {

struct RuntimeForward {
  std::optional<std::string> label;
  std::optional<std::string> proto;
  std::optional<std::string> host_addr;
  std::int64_t host_port = 0;
  std::int64_t guest_port = 0;

  bool operator==(const RuntimeForward&) const = default;
};

struct Problem {
  std::string code;
  std::string severity;
  std::string message;
  std::optional<std::vector<std::string>> actions;

  bool operator==(const Problem&) const = default;
};

struct VmSummary {
  std::string id;
  std::string name;
  std::optional<std::string> template_id;  // JSON key "template"
  std::optional<std::string> engine;
  std::optional<std::string> os_hint;
  MachineState state;
  std::optional<std::string> accel;
  std::optional<bool> accel_fell_back;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> uptime_s;
  std::optional<double> cpu_percent;  // compared as a number: 0.0 == -0.0
  std::int64_t memory_mib = 0;
  std::optional<std::int64_t> rss_mib;
  std::int64_t vcpus = 0;
  std::optional<bool> console;
  std::optional<std::vector<RuntimeForward>> forwards;  // absent != empty
  std::optional<std::vector<Problem>> problems;         // absent != empty
  std::optional<std::int64_t> disk_bytes;

  bool operator==(const VmSummary&) const = default;
};

// Readers. `*_from_value` takes the value over; nothing remains after a failure.
ReadResult<VmSummary> vm_summary_from_text(std::string_view text);
ReadResult<VmSummary> vm_summary_from_value(nlohmann::json value);
ReadResult<std::vector<VmSummary>> vm_summaries_from_text(std::string_view text);  // GET api/vms

// Writers: absent members are left out, never written as null.
void to_json(nlohmann::json& out, const RuntimeForward& forward);
void to_json(nlohmann::json& out, const Problem& problem);
void to_json(nlohmann::json& out, const VmSummary& summary);
std::string to_json_text(const VmSummary& summary);

// Copies of every summary of the machine map, in ascending byte order of id.
std::vector<VmSummary> clone_vm_summaries(const std::map<std::string, VmSummary>& machines);

}  // namespace cv
