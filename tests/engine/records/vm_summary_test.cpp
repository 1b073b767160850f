/*
 * Covers the summary of a virtual machine: reading it on two roads, from text and from a parsed
 * JSON value, comparing it, and copying it. A table of inputs gives the outcome expected on each
 * road; further tests read one full record by key and by position and require equal results. The
 * rest start from a sample record, change it and see whether equality or an earlier copy notices.
 * Throughout, an absent value, an empty list and a zero are three different things.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/records/vm_summary.hpp"
#include "outcome.hpp"

namespace cv {
namespace {

using test::both_roads;

using test::Case;  // expected: on both roads, without the position

// Id, name and state are required. Memory and vcpus may be absent but not null, while a null pid
// is the same as no pid. In an array the state is sixth: two elements leave the template, engine
// and os_hint absent and fail at the state, so the message says length 5. One element fails at the
// name and says 1.
TEST(VmSummary, ReadsAndRefusesOnBothRoads) {
  // Has no braces, so that further members can be added before the object is closed.
  const std::string base = R"("id":"a","name":"b","state":"stopped")";
  auto with = [&](const std::string& more) { return "{" + base + "," + more + "}"; };
  // Where the expected text has a bar, the part before it is for the text road and the part after
  // it for the value road. A forward of six elements needs this: the text reader meets the sixth
  // where the array should end, while the value reader sees the length at once. Integer fields
  // stop at 2^63-1, but the cpu percent is a double and takes 18446744073709551615.
  const Case cases[] = {
      {"required fields only", "{" + base + "}", "ok"},
      {"empty object", "{}", "missing field `id`"},
      {"no name", R"({"id":"a","state":"s"})", "missing field `name`"},
      {"no state", R"({"id":"a","name":"b"})", "missing field `state`"},
      {"null memory", with(R"("memory_mib":null)"), "invalid type: null, expected a signed 64-bit integer"},
      {"null vcpus", with(R"("vcpus":null)"), "invalid type: null, expected a signed 64-bit integer"},
      {"null id", R"({"id":null,"name":"b","state":"s"})", "invalid type: null, expected a string"},
      {"null pid is absent", with(R"("pid":null)"), "ok"},
      {"negative vcpus", with(R"("vcpus":-2)"), "ok"},
      {"vcpus with a fraction", with(R"("vcpus":2.0)"),
       "invalid type: floating point `2.0`, expected a signed 64-bit integer"},
      {"disk bytes at 2^63", with(R"("disk_bytes":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {"disk bytes at 2^63-1", with(R"("disk_bytes":9223372036854775807)"), "ok"},
      {"cpu percent as a text", with(R"("cpu_percent":"12")"), "invalid type: string \"12\", expected a number"},
      {"cpu percent as a huge integer", with(R"("cpu_percent":18446744073709551615)"), "ok"},
      {"forwards as an object", with(R"("forwards":{})"), "invalid type: map, expected a sequence"},
      {"forward of the wrong kind", with(R"("forwards":[5])"), "invalid type: integer `5`, expected struct RuntimeForward"},
      {"forward port null", with(R"("forwards":[{"host_port":null}])"),
       "invalid type: null, expected a signed 64-bit integer"},
      {"forward with six elements", with(R"("forwards":[[null,null,null,1,2,3]])"),
       "trailing characters|invalid length 6, expected fewer elements in array"},
      {"problem without message", with(R"("problems":[{"code":"port-in-use","severity":"warning"}])"),
       "missing field `message`"},
      {"problem actions null", with(R"("problems":[{"code":"c","severity":"s","message":"m","actions":null}])"), "ok"},
      {"problem action of the wrong kind", with(R"("problems":[{"code":"c","severity":"s","message":"m","actions":[1]}])"),
       "invalid type: integer `1`, expected a string"},
      {"problem as a short array", with(R"("problems":[["c","s"]])"),
       "invalid length 2, expected struct Problem with 4 elements"},
      {"problem as an array of three", with(R"("problems":[["c","s","m"]])"), "ok"},
      {"summary of the wrong kind", R"("a")", "invalid type: string \"a\", expected struct VmSummary"},
      {"array of none", "[]", "invalid length 0, expected struct VmSummary with 18 elements"},
      {"array of one", R"(["a"])", "invalid length 1, expected struct VmSummary with 18 elements"},
      {"array of two", R"(["a","b"])", "invalid length 5, expected struct VmSummary with 18 elements"},
      {"array of five", R"(["a","b",null,null,null])", "invalid length 5, expected struct VmSummary with 18 elements"},
      {"array of six", R"(["a","b",null,null,null,"running"])", "ok"},
  };
  for (const auto& c : cases) {
    // Starts both readers from the same input, so a rule changed in one of them alone shows up
    // here.
    auto [text, value] = both_roads(c.text, vm_summary_from_text, vm_summary_from_value);
    auto [want_text, want_value] = test::per_road(c.expected);
    EXPECT_EQ(text, want_text) << c.name;
    EXPECT_EQ(value, want_value) << c.name;
  }
}

// The expected record is a default one with the three required members set, so the comparison also
// pins the defaults of the members not checked by name.
TEST(VmSummary, AbsentAndDefaultValues) {
  auto read = vm_summary_from_text(R"({"id":"a","name":"b","state":"stopped"})");
  ASSERT_TRUE(read.ok());
  VmSummary expected;
  expected.id = "a";
  expected.name = "b";
  expected.state = cv::MachineState::from_wire("stopped");
  EXPECT_EQ(read.value(), expected);
  EXPECT_EQ(read.value().memory_mib, 0);
  EXPECT_FALSE(read.value().forwards.has_value());
  EXPECT_FALSE(read.value().pid.has_value());

  // The three nulls stand for template, engine and os_hint, needed to reach the state in sixth
  // place. The result must equal the record read by key, but for the state.
  auto six = vm_summary_from_value(nlohmann::json::parse(R"(["a","b",null,null,null,"running"])"));
  ASSERT_TRUE(six.ok());
  expected.state = cv::MachineState::from_wire("running");
  EXPECT_EQ(six.value(), expected);
}

// The two texts below describe one record, so a field read from the wrong position makes the
// records differ. Values are mostly distinct to make a swap visible, though both forms give vcpus
// the 2 that follows rss_mib.
TEST(VmSummary, EveryFieldByKeyAndByPosition) {
  const std::string object = R"({"id":"vm1","name":"Debian","template":"linux-cloud","engine":"qemu","os_hint":"debian",)"
                             R"("state":"running","accel":"kvm","accel_fell_back":false,"pid":4242,"uptime_s":61,)"
                             R"("cpu_percent":12,"memory_mib":2048,"rss_mib":900,"vcpus":2,"console":true,)"
                             R"("forwards":[{"label":"SSH","proto":"tcp","host_addr":"127.0.0.1","host_port":2222,"guest_port":22}],)"
                             R"("problems":[{"code":"tcg-fallback","severity":"warning","message":"Slow","actions":["relaunch"]}],)"
                             R"("disk_bytes":1073741824})";
  const std::string array = R"(["vm1","Debian","linux-cloud","qemu","debian","running","kvm",false,4242,61,12,2048,900,2,true,)"
                            R"([["SSH","tcp","127.0.0.1",2222,22]],[["tcg-fallback","warning","Slow",["relaunch"]]],1073741824])";
  auto by_key = vm_summary_from_text(object);
  ASSERT_TRUE(by_key.ok()) << by_key.error().message;
  const VmSummary& s = by_key.value();
  EXPECT_EQ(s.template_id, "linux-cloud");
  // Written as the integer 12 and read as a double.
  EXPECT_EQ(s.cpu_percent, 12.0);
  EXPECT_EQ(s.forwards->at(0).host_port, 2222);
  EXPECT_EQ(s.problems->at(0).actions, std::vector<std::string>{"relaunch"});
  EXPECT_EQ(s.disk_bytes, 1073741824);

  auto by_position = vm_summary_from_text(array);
  ASSERT_TRUE(by_position.ok()) << by_position.error().message;
  EXPECT_EQ(by_position.value(), s);
  // The value road must agree as well; with the array above, three readings are held to one
  // record.
  auto by_value = vm_summary_from_value(nlohmann::json::parse(object));
  ASSERT_TRUE(by_value.ok());
  EXPECT_EQ(by_value.value(), s);
}

// Absence is decided per level: the list of forwards or problems may be null, and so may a
// problem's actions, but an element inside the actions may not.
TEST(VmSummary, ForwardsProblemsAndActionsInASummary) {
  const auto summary = [](const std::string& more) {
    return R"({"id":"a","name":"b","state":"stopped",)" + more + "}";
  };
  auto none = vm_summary_from_text(summary(R"("forwards":null,"problems":null)"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().forwards.has_value());
  EXPECT_FALSE(none.value().problems.has_value());

  // An empty object and an empty array both read as a forward with nothing set, since none of its
  // members is required.
  auto forwards = vm_summary_from_value(nlohmann::json::parse(summary(R"("forwards":[{}, [], {"host_port":70000}])")));
  ASSERT_TRUE(forwards.ok());
  // Stops the test here if the size is wrong, before the elements are asked for.
  ASSERT_EQ(forwards.value().forwards->size(), 3u);
  EXPECT_EQ(forwards.value().forwards->at(0), RuntimeForward{});
  EXPECT_EQ(forwards.value().forwards->at(1), RuntimeForward{});
  EXPECT_EQ(forwards.value().forwards->at(2).host_port, 70000);  // no narrower range for ports

  EXPECT_EQ(test::error_text(vm_summary_from_value(nlohmann::json::parse(summary(R"("problems":7)")))),
            "invalid type: integer `7`, expected a sequence");
  const std::string actions = summary(R"("problems":[{"code":"c","severity":"s","message":"m","actions":["relaunch","dismiss"]}])");
  EXPECT_EQ(vm_summary_from_text(actions).value().problems->at(0).actions,
            (std::vector<std::string>{"relaunch", "dismiss"}));
  // The spaces around null are part of the check: the text reader has to skip them to see that the
  // list is absent.
  EXPECT_FALSE(vm_summary_from_text(summary(R"("problems":[{"code":"c","severity":"s","message":"m","actions": null }])"))
                   .value().problems->at(0).actions.has_value());
  // The list holds texts, so a null in it is refused even though null in place of the whole list
  // is fine.
  EXPECT_EQ(test::error_text(vm_summary_from_text(summary(R"("problems":[{"code":"c","severity":"s","message":"m","actions":["a",null]}])"))),
            "invalid type: null, expected a string");
}

// Keys match exactly, case and all; a key no field has is read over.
TEST(VmSummary, KeysMatchExactly) {
  // `template_id` is the member's name in C++, but the JSON key is `template`. The first is read
  // over as unknown and does not clash with the second, so the result is "custom". `Engine`,
  // `Label` and `Actions` differ in case alone and leave their members absent.
  auto read = vm_summary_from_text(
      R"({"id":"a","name":"b","state":"s","template_id":"t","Engine":"e","template":"custom",)"
      R"("forwards":[{"Label":"x","guest_port":22}],"problems":[{"code":"c","severity":"s","message":"m","Actions":["x"]}]})");
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value().template_id, "custom");
  EXPECT_FALSE(read.value().engine.has_value());
  EXPECT_FALSE(read.value().forwards->at(0).label.has_value());
  EXPECT_EQ(read.value().forwards->at(0).guest_port, 22);
  EXPECT_FALSE(read.value().problems->at(0).actions.has_value());
  // By position, the fields' declaration order: guest_port is a forward's fifth.
  auto by_position = vm_summary_from_text(R"(["a","b",null,null,null,"s",null,null,null,null,null,0,null,0,null,[[null,null,null,1,22]]])");
  // In the outer array the forwards are the sixteenth element. The two zeros before them are
  // memory and vcpus, which refuse null; the nulls are members that may be absent.
  ASSERT_TRUE(by_position.ok()) << by_position.error().message;
  EXPECT_EQ(by_position.value().forwards->at(0).guest_port, 22);
}

// Builds a new record at each call, so a test can change one and compare it with another. The
// tests below lean on its details: the cpu percent is zero but present, the pid is absent, and the
// second forward has no address.
VmSummary sample() {
  VmSummary s;
  s.id = "a";
  s.name = "A";
  s.state = cv::MachineState::from_wire("running");
  s.cpu_percent = 0.0;
  s.forwards = std::vector<RuntimeForward>{{"SSH", "tcp", "127.0.0.1", 2222, 22}, {"RDP", "tcp", std::nullopt, 3389, 3389}};
  s.problems = std::vector<Problem>{{"port-in-use", "warning", "Busy", std::vector<std::string>{"dismiss"}}};
  return s;
}

// Equality follows the values, not their bits or their JSON text, and tells absent from present
// even where the present value is 0 or empty.
TEST(VmSummary, Equality) {
  // 0.0 and -0.0 compare equal as doubles, though the sign is kept when a summary is written.
  VmSummary minus_zero = sample();
  minus_zero.cpu_percent = -0.0;
  EXPECT_EQ(sample(), minus_zero);

  struct Change {
    const char* name;
    void (*apply)(VmSummary&);
  };
  // One difference at a time, so a member left out of the comparison fails under its own name. The
  // pid goes from absent to 0 and the second address from absent to empty text. The actions are
  // tried both absent and empty, as each must differ from a list of one.
  const Change changes[] = {
      {"name", [](VmSummary& s) { s.name = "B"; }},
      {"absent against a value", [](VmSummary& s) { s.pid = 0; }},
      {"cpu percent", [](VmSummary& s) { s.cpu_percent = 0.1; }},
      {"forward order", [](VmSummary& s) { std::swap(s.forwards->at(0), s.forwards->at(1)); }},
      {"one forward fewer", [](VmSummary& s) { s.forwards->pop_back(); }},
      {"forward address", [](VmSummary& s) { s.forwards->at(1).host_addr = ""; }},
      {"problem actions absent", [](VmSummary& s) { s.problems->at(0).actions.reset(); }},
      {"problem actions empty", [](VmSummary& s) { s.problems->at(0).actions->clear(); }},
      {"absent problem list against an empty one", [](VmSummary& s) { s.problems.reset(); }},
      {"disk bytes", [](VmSummary& s) { s.disk_bytes = 1; }},
  };
  for (const auto& c : changes) {
    // A fresh record for each case keeps an earlier change from hiding that a later one isn't
    // noticed.
    VmSummary changed = sample();
    c.apply(changed);
    EXPECT_NE(sample(), changed) << c.name;
  }
  // Neither of these equals the sample, so the two are compared directly: a list with nothing in
  // it is not a missing list.
  VmSummary empty_list = sample();
  empty_list.problems = std::vector<Problem>{};
  VmSummary absent_list = sample();
  absent_list.problems.reset();
  EXPECT_NE(empty_list, absent_list);
}

// The copies follow the map's order, which is by bytes and not by alphabet: "B" (0x42), "C"
// (0x43), "a" (0x61), "b" (0x62), then the two-byte UTF-8 letter, whose first byte 0xC3 is larger
// than any ASCII one.
TEST(VmSummary, CopiesAreDeepAndInIdOrder) {
  std::map<std::string, VmSummary> machines;
  for (const char* id : {"b", "a", "C", "\xc3\xa9", "B"}) {
    VmSummary s = sample();
    // The id repeats the map's key, so the ids of the copies show the order of the keys.
    s.id = id;
    machines.emplace(id, s);
  }
  auto copies = clone_vm_summaries(machines);
  ASSERT_EQ(copies.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& s : copies) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "C", "a", "b", "\xc3\xa9"}));

  // Changes the machine after copying. Its copy stands at index 2, after "B" and "C", and must
  // keep the old label and the problem.
  machines["a"].forwards->at(0).label = "changed";
  machines["a"].problems->clear();
  EXPECT_EQ(copies[2].forwards->at(0).label, "SSH");
  EXPECT_EQ(copies[2].problems->size(), 1u);

  // The same for a plain copy of one summary, down to the actions inside a problem: the copy still
  // equals an untouched sample.
  VmSummary original = sample();
  VmSummary copy = original;
  original.forwards->at(0).host_port = 1;
  original.problems->at(0).actions->push_back("relaunch");
  EXPECT_EQ(copy, sample());
}

}  // namespace
}  // namespace cv
