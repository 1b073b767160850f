/*
 * Reads three small records, a VM snapshot, an import candidate and the handoff, from good and bad
 * JSON. The tables send the same text down two roads, directly from text and through a parsed JSON
 * value, and compare each outcome with the one expected for that road, "ok" or the error without
 * its position. The checks after each table look at the values read, mostly how absent, null and
 * zero differ. Records may come as objects or as arrays in field order, and both forms are
 * covered.
 */
#include <gtest/gtest.h>

#include "engine/records/handoff.hpp"
#include "engine/records/import_candidate.hpp"
#include "engine/records/vm_snapshot.hpp"
#include "outcome.hpp"

namespace cv {
namespace {

using test::both_roads;
using test::error_text;

using test::Case;

// Only the tag is required. An array may stop after it, yet the length error for an empty array
// names the full count of 3. A fraction is refused, not cut to an integer.
TEST(VmSnapshot, ReadsAndRefuses) {
  const Case cases[] = {
      {"tag only", R"({"tag":"before-update"})", "ok"},
      {"no tag", R"({"vm_size":0})", "missing field `tag`"},
      {"size with a fraction", R"({"tag":"t","vm_size":1.5})",
       "invalid type: floating point `1.5`, expected a signed 64-bit integer"},
      {"array of one text", R"(["t"])", "ok"},
      {"empty array", "[]", "invalid length 0, expected struct VmSnapshot with 3 elements"},
  };
  for (const auto& c : cases) {
    // The two outcomes come back as a pair, so a failure shows which road went wrong.
    auto [text, value] = both_roads(c.text, vm_snapshot_from_text, vm_snapshot_from_value);
    auto [want_text, want_value] = test::per_road(c.expected);
    EXPECT_EQ(text, want_text) << c.name;
    EXPECT_EQ(value, want_value) << c.name;
  }
  EXPECT_EQ(vm_snapshot_from_text(R"({"tag":"t"})").value(), (VmSnapshot{"t", std::nullopt, std::nullopt}));
  // Zero is a size of its own: an absent optional would not equal 0 here.
  EXPECT_EQ(vm_snapshot_from_text(R"({"tag":"t","vm_size":0})").value().vm_size, 0);
  // For this field null means the same as leaving it out.
  EXPECT_FALSE(vm_snapshot_from_text(R"({"tag":"t","vm_size":null})").value().vm_size.has_value());
  // A list may mix both forms: the first element is an object, the second an array giving tag and
  // size by position.
  auto list = vm_snapshots_from_text(R"([{"tag":"b","date":"2025-03-05T14:07:00Z"},["a",1024]])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value()[0].date, "2025-03-05T14:07:00Z");
  EXPECT_EQ(list.value()[1], (VmSnapshot{"a", 1024, std::nullopt}));
  EXPECT_TRUE(vm_snapshots_from_text("[]").value().empty());
  EXPECT_EQ(error_text(vm_snapshots_from_text(R"({"tag":"t"})")), "invalid type: map, expected a sequence");
}

// The summary may be left out but not be null, by key or by position; `importable` has no default,
// so it must be there. Four elements stop just before it and fail, five reach it and pass. The 6
// in the length message counts up to `reason`, not the five lists after it.
TEST(ImportCandidate, ReadsAndRefuses) {
  const Case cases[] = {
      {"without summary", R"({"source":"vm-manager","path":"/p","name":"n","importable":true})", "ok"},
      {"null summary", R"({"source":"s","path":"/p","name":"n","summary":null,"importable":true})",
       "invalid type: null, expected a string"},
      {"no importable, with a reason", R"({"source":"s","path":"/p","name":"n","reason":"r"})",
       "missing field `importable`"},
      {"five elements", R"(["s","/p","n","sum",true])", "ok"},
      {"four elements", R"(["s","/p","n","sum"])", "invalid length 4, expected struct ImportCandidate with 6 elements"},
      {"null summary by position", R"(["s","/p","n",null,true])", "invalid type: null, expected a string"},
      {"what it keeps beyond the summary", R"({"source":"s","path":"/p","name":"n","importable":true,"extra_args":["-virtfs","local,path=/h"],"outside_files":[]})", "ok"},
      {"a kept list that isn't one", R"({"source":"s","path":"/p","name":"n","importable":true,"extra_args":"-virtfs"})",
       "invalid type: string \"-virtfs\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto [text, value] = both_roads(c.text, import_candidate_from_text, import_candidate_from_value);
    auto [want_text, want_value] = test::per_road(c.expected);
    EXPECT_EQ(text, want_text) << c.name;
    EXPECT_EQ(value, want_value) << c.name;
  }
  // An absent summary reads as empty text, while an absent reason stays absent; the five lists
  // come out empty.
  EXPECT_EQ(import_candidate_from_text(R"({"source":"vm-manager","path":"/p","name":"n","importable":false})").value(),
            (ImportCandidate{"vm-manager", "/p", "n", "", false, std::nullopt, {}, {}, {}, {}, {}}));
  EXPECT_EQ(import_candidate_from_text(
                R"({"source":"s","path":"/p","name":"n","importable":true,"shared_folders":["/home/u"],"open_forwards":["0.0.0.0:1 → 2"]})")
                .value()
                .shared_folders,
            std::vector<std::string>{"/home/u"});
  // The array ends before `reason`, which is then absent just as when its key is missing.
  EXPECT_EQ(import_candidate_from_text(R"(["s","/p","n","sum",true])").value().reason, std::nullopt);
  EXPECT_EQ(error_text(import_candidates_from_text(R"({"candidates":[]})")), "invalid type: map, expected a sequence");
}

TEST(Handoff, ReadsAndRefuses) {
  const Case cases[] = {
      {"the engine's file", R"({"url":"http://127.0.0.1:4321/","token":"abc","pid":77})", "ok"},
      {"array form", R"(["http://127.0.0.1:4321/","abc",77])", "ok"},
      {"negative pid", R"({"url":"u","token":"t","pid":-5})", "ok"},
      {"largest pid", R"({"url":"u","token":"t","pid":2147483647})", "ok"},
      {"pid of 2^31", R"({"url":"u","token":"t","pid":2147483648})",
       "invalid value: integer `2147483648`, expected a signed 32-bit integer"},
      {"pid below -2^31", R"({"url":"u","token":"t","pid":-2147483649})",
       "invalid value: integer `-2147483649`, expected a signed 32-bit integer"},
      {"pid with a fraction", R"({"url":"u","token":"t","pid":7.0})",
       "invalid type: floating point `7.0`, expected a signed 32-bit integer"},
      {"no token", R"({"url":"u","pid":7})", "missing field `token`"},
      {"array of two", R"(["u","t"])", "invalid length 2, expected struct Handoff with 3 elements"},
      {"extra member", R"({"url":"u","token":"t","pid":7,"started":1})", "ok"},
  };
  for (const auto& c : cases) {
    auto [text, value] = both_roads(c.text, handoff_from_text, handoff_from_value);
    auto [want_text, want_value] = test::per_road(c.expected);
    EXPECT_EQ(text, want_text) << c.name;
    EXPECT_EQ(value, want_value) << c.name;
  }
  EXPECT_EQ(handoff_from_text(R"({"url":"u","token":"t","pid":-5})").value(), (Handoff{"u", "t", -5}));
  // Asked of the text road alone: a parsed JSON object holds one value for a key, so the repeated
  // `url` could not be seen there.
  EXPECT_EQ(error_text(handoff_from_text(R"({"url":"u","url":"v","token":"t","pid":1})")), "duplicate field `url`");
}

}  // namespace
}  // namespace cv
