// The lenient member reader: every reader gives the same "absent" for a member
// that is missing, null or of another kind, and for a holder that is no object.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"

namespace cv {
namespace {

using nlohmann::json;

// One holder and what each reader must give for it. A value can fill more than one column: a list
// has both its text items and its size.
struct Row {
  const char* name;
  json holder;  // read at the key "k"
  std::optional<std::string> text;
  std::optional<bool> flag;
  // Zero stands for absent as well as for a real 0, so this reader alone cannot tell the two
  // apart.
  std::int64_t integer;
  std::vector<std::string> items;
  // Counts every element, not just the texts: the mixed list has size 5 but only the two items "a"
  // and "b", since the nested ["c"] is not flattened.
  std::size_t array_size;
  // True only for an object with members, as the check below looks at emptiness. An empty object
  // would look the same as an absent one.
  bool object;
};

TEST(JsonMembers, MissingAndOtherKindsReadAsAbsentInEveryReader) {
  // The ceiling for numbers too large to hold: 2^64-1 and 1e300 both come out as 2^63-1 instead of
  // wrapping round.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::string> none;
  const Row rows[] = {
      // name, holder, text, flag, integer, text items, list size, object
      {"no such member", json{{"other", "x"}}, {}, {}, 0, none, 0, false},
      {"holder is a list", json::array({"k", true}), {}, {}, 0, none, 0, false},
      {"holder is null", json(), {}, {}, 0, none, 0, false},
      {"holder is a text", json("k"), {}, {}, 0, none, 0, false},
      {"member is null", json{{"k", nullptr}}, {}, {}, 0, none, 0, false},
      {"text", json{{"k", "on"}}, "on", {}, 0, none, 0, false},
      {"empty text", json{{"k", ""}}, "", {}, 0, none, 0, false},
      {"true", json{{"k", true}}, {}, true, 0, none, 0, false},
      {"false", json{{"k", false}}, {}, false, 0, none, 0, false},
      {"the text true is no flag", json{{"k", "true"}}, "true", {}, 0, none, 0, false},
      {"one is no flag", json{{"k", 1}}, {}, {}, 1, none, 0, false},
      {"unsigned beyond the signed range saturates", json{{"k", std::numeric_limits<std::uint64_t>::max()}}, {}, {},
       max, none, 0, false},
      {"fraction truncates toward zero", json{{"k", -7.9}}, {}, {}, -7, none, 0, false},
      {"huge fraction saturates", json{{"k", 1e300}}, {}, {}, max, none, 0, false},
      {"a number as text is no number", json{{"k", "12"}}, "12", {}, 0, none, 0, false},
      {"list keeps its texts only", json{{"k", {"a", 2, "b", nullptr, json::array({"c"})}}}, {}, {}, 0, {"a", "b"}, 5,
       false},
      {"a list of one text is no text", json{{"k", json::array({"a"})}}, {}, {}, 0, {"a"}, 1, false},
      {"object", json{{"k", {{"x", 1}}}}, {}, {}, 0, none, 0, true},
  };

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(json_text(r.holder, "k"), r.text);
    EXPECT_EQ(json_text_or_empty(r.holder, "k"), r.text.value_or(""));
    // An empty text counts as absent here, whereas json_text returns it as a present "".
    EXPECT_EQ(json_filled_text(r.holder, "k"), r.text && !r.text->empty() ? r.text : std::nullopt);
    EXPECT_EQ(json_bool(r.holder, "k"), r.flag);
    // An empty optional compares unequal to true, so a missing flag and a false one both expect
    // false.
    EXPECT_EQ(json_true(r.holder, "k"), r.flag == true);
    EXPECT_EQ(json_integer_member(r.holder, "k"), r.integer);
    EXPECT_EQ(json_text_items(r.holder, "k"), r.items);
    // When there is no list the reader still gives an array, an empty one, so callers can loop
    // over the result without checking first.
    const json& list = json_array_member(r.holder, "k");
    EXPECT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), r.array_size);
    const json& object = json_object_member(r.holder, "k");
    EXPECT_TRUE(object.is_object());
    EXPECT_EQ(!object.empty(), r.object);
  }
}

// A null pointer means the key was not found. A member holding null gives a pointer to that null
// value, so callers must check both.
TEST(JsonMembers, MemberIsTheValueItselfOrNothing) {
  const json holder = {{"k", nullptr}, {"n", {1, 2}}};
  ASSERT_NE(json_member(holder, "k"), nullptr);
  EXPECT_TRUE(json_member(holder, "k")->is_null());  // present: a null member is still found
  // Comparing addresses shows that the pointer leads into the holder and not to a copy, so it is
  // valid only as long as the holder keeps that element.
  EXPECT_EQ(json_member(holder, "n"), &holder.at("n"));
  EXPECT_EQ(json_member(holder, "K"), nullptr);
  EXPECT_EQ(json_member(holder, ""), nullptr);
  EXPECT_EQ(json_member(json::array({"k"}), "k"), nullptr);
  // The json_as_ readers accept a null pointer, so what json_member returns can be passed on
  // unchecked.
  EXPECT_EQ(json_as_text(nullptr), std::nullopt);
  EXPECT_EQ(json_as_integer(nullptr), 0);
  EXPECT_TRUE(json_as_array(nullptr).empty());
}

}  // namespace
}  // namespace cv
