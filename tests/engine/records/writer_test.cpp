// Writers: compact JSON, keys in ascending byte order, absent members left
// out, and what is written reads back as the same record.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/records/handoff.hpp"
#include "engine/records/image_entry.hpp"
#include "engine/records/import_candidate.hpp"
#include "engine/records/job.hpp"
#include "engine/records/json_text.hpp"
#include "engine/records/scan_result.hpp"
#include "engine/records/template_def.hpp"
#include "engine/records/vm_snapshot.hpp"
#include "engine/records/vm_summary.hpp"

namespace cv {
namespace {

// Absent members disappear, but plain ones are written even when empty or zero: the job has "" for
// kind and title, the summary 0 for memory and vcpus. A present empty list is written as [], so a
// reader can tell it from an absent one. The member template_id goes out under the key `template`.
TEST(Writers, CompactSortedAndWithoutAbsentMembers) {
  Job job;
  job.id = "j-1";
  job.state = "done";
  job.result = nlohmann::json();  // a null held by mistake is still never written
  EXPECT_EQ(to_json_text(job), R"({"id":"j-1","kind":"","state":"done","title":""})");

  VmSummary vm;
  vm.id = "a";
  vm.name = "A";
  vm.state = cv::MachineState::from_wire("running");
  vm.template_id = "custom";
  // The sign of zero survives in the text as -0.0.
  vm.cpu_percent = -0.0;
  vm.forwards = std::vector<RuntimeForward>{};
  vm.problems = std::vector<Problem>{{"c", "warning", "m", std::nullopt}};
  EXPECT_EQ(to_json_text(vm),
            R"({"cpu_percent":-0.0,"forwards":[],"id":"a","memory_mib":0,"name":"A",)"
            R"("problems":[{"code":"c","message":"m","severity":"warning"}],"state":"running","template":"custom","vcpus":0})");

  // A default of 0 is a value and must be written, while the absent members around it leave no
  // key.
  TemplateField field{"k", "K", "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      nlohmann::json(0), std::nullopt};
  nlohmann::json written = field;
  EXPECT_EQ(compact_json(written), R"({"default":0,"key":"k","kind":"text","label":"K"})");

  EXPECT_EQ(to_json_text(Handoff{"http://127.0.0.1:1/", "t0k", 42}),
            R"({"pid":42,"token":"t0k","url":"http://127.0.0.1:1/"})");
}

// JSON has no form for NaN or infinity, and the library would write null in their place. The
// member is dropped instead, as if it were absent.
TEST(Writers, NumbersJsonCannotHoldAreLeftOut) {
  Job job;
  job.id = "j";
  job.state = "running";
  job.progress = std::nan("");
  EXPECT_EQ(to_json_text(job), R"({"id":"j","kind":"","state":"running","title":""})");
  VmSummary vm;
  vm.cpu_percent = HUGE_VAL;
  EXPECT_EQ(nlohmann::json(vm).count("cpu_percent"), 0u);
}

// The byte 0xFF can't occur in UTF-8, and the library's strict default would throw on it. The
// writer puts the replacement character U+FFFD, bytes EF BF BD, in its place. The text then no
// longer reads back as the same tag.
TEST(Writers, InvalidUtf8IsReplacedNotThrown) {
  VmSnapshot snapshot{"bad\xff", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(snapshot), "{\"tag\":\"bad\xEF\xBF\xBD\"}");
}

// Writes a record, reads it with the reader given, and compares by the record's own equality. A
// failed ASSERT leaves only this helper, so the records after it are still tried; it also keeps
// value() from being asked of a failed reading.
template <typename T, typename Read>
void expect_round_trip(const T& record, Read read, const char* name) {
  std::string text = to_json_text(record);
  auto back = read(text);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().message << " in " << text;
  EXPECT_EQ(back.value(), record) << name << ": " << text;
}

TEST(Writers, WhatIsWrittenReadsBack) {
  // Filled with values that are easily lost: a quote, non-ASCII text and a line break that need
  // correct escaping or encoding, both ends of the 64-bit range, and a zero uptime that must not
  // turn into an absent one.
  VmSummary vm;
  vm.id = "vm\"1";
  vm.name = "Ünïcode \xf0\x9f\x98\x80";
  vm.state = cv::MachineState::from_wire("paused");
  vm.engine = "qemu";
  vm.os_hint = "debian";
  vm.accel = "kvm";
  vm.accel_fell_back = true;
  vm.pid = INT64_MAX;
  vm.uptime_s = 0;
  // The sum is 0.30000000000000004, not 0.3. The comparison is exact, so the writer must give
  // enough digits to restore the same double.
  vm.cpu_percent = 0.1 + 0.2;
  vm.memory_mib = -1;
  vm.rss_mib = INT64_MIN;
  vm.vcpus = 4;
  vm.console = false;
  // The second forward has no members set and is written as {}, and the empty action list below
  // must come back present, not absent.
  vm.forwards = std::vector<RuntimeForward>{{"SSH", "tcp", "0.0.0.0", 22, 22}, {}};
  vm.problems = std::vector<Problem>{{"c", "s", "line\nbreak", std::vector<std::string>{}}};
  vm.disk_bytes = 5;
  expect_round_trip(vm, vm_summary_from_text, "summary");
  VmSummary minimal;
  minimal.id = "a";
  minimal.name = "b";
  minimal.state = cv::MachineState::from_wire("c");
  expect_round_trip(minimal, vm_summary_from_text, "minimal summary");

  // The result is free JSON and must keep its kinds: 18446744073709551615 is beyond a signed
  // 64-bit integer and survives as an unsigned one.
  Job job{"j", "scan", "Scan", "done", 0.25, "m", "vm", 1, 2, 3, "stage", 100, 200,
          nlohmann::json::parse(R"({"found":[{"path":"/a"}],"n":-1,"u":18446744073709551615,"f":1.5e300})")};
  expect_round_trip(job, job_from_text, "job");

  expect_round_trip(ImageEntry{"/p", "n", "iso", 7, "cat", "x86_64", std::vector<std::string>{"vm1"}},
                    image_entry_from_text, "image");
  expect_round_trip(CatalogEntry{"id", "L", "linux", "iso", "u", 1, 2, "h", "n", "a", true, "s"},
                    catalog_entry_from_text, "catalog");
  expect_round_trip(ScanResult{{nullptr, 1, "x"}, {{"/f", 1, 2, true}}, 3, 4, true}, scan_result_from_text, "scan");
  TemplateDef def{"id", "L", "d", "linux",
                  {{"k", "K", "select", true, std::vector<FieldOption>{{"v", "V"}}, "h", "p", false,
                    nlohmann::json::parse(R"({"a":[true]})"), std::vector<std::string>{"iso"}}},
                  {1, 2, 3}, std::vector<HelpLink>{{"l", "u"}}, "# notes"};
  expect_round_trip(def, template_def_from_text, "template");
  expect_round_trip(VmSnapshot{"t", 0, "2025-03-05T14:07:00Z"}, vm_snapshot_from_text, "snapshot");
  expect_round_trip(ImportCandidate{"vm-manager", "/p", "n", "s", false, "r", {"-virtfs", "local,path=/h"}, {"virtio-rng-pci"},
                                    {"0.0.0.0:2222 \u2192 22"}, {"/h"}, {"/dev/sdb"}},
                    import_candidate_from_text, "candidate");
  // The smallest pid the reader accepts, -2147483648.
  expect_round_trip(Handoff{"u", "t", INT32_MIN}, handoff_from_text, "handoff");
}

// A vector is converted element by element with the record's own writer, so lists follow the same
// rule on absent members. Reading back also checks that the order is kept.
TEST(Writers, ListsOfRecordsBecomeArrays) {
  std::vector<VmSnapshot> list{{"a", std::nullopt, std::nullopt}, {"b", 1, std::nullopt}};
  nlohmann::json value = list;
  EXPECT_EQ(compact_json(value), R"([{"tag":"a"},{"tag":"b","vm_size":1}])");
  auto back = vm_snapshots_from_text(compact_json(value));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), list);
}

}  // namespace
}  // namespace cv
