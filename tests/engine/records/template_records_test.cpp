/*
 * Reads template definitions with their nested records (sizing, fields, options and help links)
 * from text. Small helpers build the JSON around the part under test, so a nested record is read
 * through a whole template and its error surfaces unchanged. The first test is a table of outcomes
 * for the list; the later ones look at the values read, above all where absent, null, empty and
 * zero must stay apart. The last one checks that a copied template shares nothing with its source.
 */
#include <gtest/gtest.h>

#include "engine/records/template_def.hpp"
#include "outcome.hpp"

namespace cv {
namespace {

using test::error_text;

// Reads as Sizing{2048, 2, 20}; a template without defaults is refused, so nearly every good case
// needs it.
const char* kSizing = R"({"memory_mib":2048,"vcpus":2,"disk_gib":20})";

std::string list_of(const std::string& element) { return "[" + element + "]"; }

// A template around its parts: nested records are read the way the reply reads them.
std::string def_with(const std::string& more) {
  // The comma is added only after a non-empty part: an empty one must give
  // `"label":"C","defaults":`, as two commas in a row would not parse.
  return std::string(R"({"id":"c","label":"C",)") + more + (more.empty() ? "" : ",") + R"("defaults":)" + kSizing + "}";
}
// Wraps the one field in a template and takes it out again. An error in the field fails the whole
// template, so it is passed on as the field's own; at(0) is reached only after a good reading.
ReadResult<TemplateField> field_from_text(const std::string& field) {
  auto def = template_def_from_text(def_with(R"("fields":[)" + field + "]"));
  if (!def.ok()) return make_error(def.error());
  return def.value().fields.at(0);
}

// Null is refused for the description and the field list, which may be absent, but accepted for
// os_family, help_links and notes_md. In an array the defaults are the sixth element. With two
// elements, the description, os_family and fields are filled in as absent and the reading fails at
// the defaults, so the message says length 5, not 2. With one element it fails at the label and
// says 1.
TEST(TemplateDef, ListReplyOutcomes) {
  const std::string s = kSizing;
  using test::Case;
  const Case cases[] = {
      {"empty list", "[]", "ok"},
      {"an object", "{}", "invalid type: map, expected a sequence"},
      {"null", "null", "invalid type: null, expected a sequence"},
      {"id, label and defaults", list_of(R"({"id":"custom","label":"Custom","defaults":)" + s + "}"), "ok"},
      {"null description", list_of(R"({"id":"c","label":"C","description":null,"defaults":)" + s + "}"),
       "invalid type: null, expected a string"},
      {"null fields", list_of(R"({"id":"c","label":"C","fields":null,"defaults":)" + s + "}"),
       "invalid type: null, expected a sequence"},
      {"null optionals", list_of(R"({"id":"c","label":"C","os_family":null,"help_links":null,"notes_md":null,"defaults":)" + s + "}"),
       "ok"},
      {"no defaults", list_of(R"({"id":"c","label":"C"})"), "missing field `defaults`"},
      {"vcpus with a fraction", list_of(R"({"id":"c","label":"C","defaults":{"memory_mib":1,"vcpus":2.5,"disk_gib":1}})"),
       "invalid type: floating point `2.5`, expected a signed 64-bit integer"},
      {"negative disk", list_of(R"({"id":"c","label":"C","defaults":{"memory_mib":1,"vcpus":1,"disk_gib":-1}})"), "ok"},
      {"memory at 2^63", list_of(R"({"id":"c","label":"C","defaults":{"memory_mib":9223372036854775808,"vcpus":1,"disk_gib":1}})"),
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {"array of six", list_of(R"(["c","C","",null,[],)" + s + "]"), "ok"},
      {"array of five", list_of(R"(["c","C","",null,[]])"), "invalid length 5, expected struct TemplateDef with 8 elements"},
      {"array of two", list_of(R"(["c","C"])"), "invalid length 5, expected struct TemplateDef with 8 elements"},
      {"array of one", list_of(R"(["c"])"), "invalid length 1, expected struct TemplateDef with 8 elements"},
      {"empty array", list_of("[]"), "invalid length 0, expected struct TemplateDef with 8 elements"},
      {"unknown member skipped", list_of(R"({"id":"c","icon":{"svg":"<x/>"},"label":"C","defaults":)" + s + "}"), "ok"},
      {"sizing array of two", list_of(R"({"id":"c","label":"C","defaults":[1,2]})"),
       "invalid length 2, expected struct Sizing with 3 elements"},
      {"field of three", list_of(R"({"id":"c","label":"C","defaults":)" + s + R"(,"fields":[["k","K","text"]]})"), "ok"},
      {"field of two", list_of(R"({"id":"c","label":"C","defaults":)" + s + R"(,"fields":[["k","K"]]})"),
       "invalid length 2, expected struct TemplateField with 10 elements"},
      {"option without label", list_of(R"({"id":"c","label":"C","defaults":)" + s + R"(,"fields":[{"key":"k","label":"K","kind":"select","options":[{"value":"v"}]}]})"),
       "missing field `label`"},
      {"help link of one", list_of(R"({"id":"c","label":"C","defaults":)" + s + R"(,"help_links":[["Docs"]]})"),
       "invalid length 1, expected struct HelpLink with 2 elements"},
  };
  for (const auto& c : cases) {
    // The error text comes without its position, and a good reading gives "ok", so one string
    // covers both outcomes.
    EXPECT_EQ(error_text(template_defs_from_text(c.text)), c.expected) << c.name;
  }
}

// What may be left out splits in two: the description and the field list fall back to empty
// values, the other three stay absent.
TEST(TemplateDef, DefaultsAndAbsentFields) {
  auto read = template_defs_from_text(list_of(std::string(R"({"id":"custom","label":"Custom","defaults":)") + kSizing + "}"));
  ASSERT_TRUE(read.ok());
  const TemplateDef& def = read.value().at(0);
  EXPECT_EQ(def.description, "");
  EXPECT_TRUE(def.fields.empty());
  EXPECT_FALSE(def.os_family.has_value());
  EXPECT_FALSE(def.help_links.has_value());
  EXPECT_FALSE(def.notes_md.has_value());
  EXPECT_EQ(def.defaults, (Sizing{2048, 2, 20}));

  // Six elements are the shortest array that reads: it ends with the defaults, and the two
  // optional members after them are absent.
  auto six = template_def_from_text(std::string(R"(["c","C","",null,[],)") + kSizing + "]").value();
  EXPECT_FALSE(six.help_links.has_value());
  EXPECT_FALSE(six.notes_md.has_value());
}

// Only null counts as no default. False, 0, empty text and a list are values a template can give,
// so a test for truth or emptiness in place of presence would lose them.
TEST(TemplateField, DefaultValueKeepsItsKind) {
  struct Case {
    const char* written;
    OptionalJson expected;
  };
  const Case cases[] = {{"null", OptionalJson()},
                        {"false", nlohmann::json(false)},
                        {"0", nlohmann::json(0)},
                        {"\"\"", nlohmann::json("")},
                        {"[\"a\"]", nlohmann::json::array({"a"})}};
  for (const auto& c : cases) {
    // The value is put in unquoted, which is why the text case carries its own quotes.
    auto read = field_from_text(std::string(R"({"key":"k","label":"K","kind":"text","default":)") + c.written + "}");
    ASSERT_TRUE(read.ok()) << c.written;
    EXPECT_EQ(read.value().default_value, c.expected) << c.written;
  }
  // Key, label and kind are enough; the seven members after them are absent.
  auto three = field_from_text(R"(["k","K","file"])").value();
  EXPECT_EQ(three, (TemplateField{"k", "K", "file", {}, {}, {}, {}, {}, {}, {}}));
  // A null here is absent, which is not the same as false.
  auto null_required = field_from_text(R"({"key":"k","label":"K","kind":"text","required":null})").value();
  EXPECT_FALSE(null_required.required.has_value());
  // All ten positions filled. The default is the ninth and the accepted kinds the tenth, so a
  // shift by one would put a wrong value in both.
  auto full = field_from_text(
      R"(["iso","Image","file",true,[["a","A"]],"help","ph",false,"/x.iso",["iso","disk"]])").value();
  EXPECT_EQ(full.options->at(0), (FieldOption{"a", "A"}));
  EXPECT_EQ(full.accept, (std::vector<std::string>{"iso", "disk"}));
  EXPECT_EQ(full.default_value, nlohmann::json("/x.iso"));
}

TEST(TemplateDef, NestedRecordsInATemplate) {
  // The part goes in before the defaults, showing that nested records are read wherever their key
  // stands.
  const auto def = [](const std::string& more) { return template_def_from_text(def_with(more)); };
  EXPECT_EQ(def("").value().defaults, (Sizing{2048, 2, 20}));
  // Three elements fill a sizing, so on the text road the fourth is met where the closing bracket
  // should be. Too few elements give a length error instead.
  EXPECT_EQ(error_text(template_def_from_text(R"({"id":"c","label":"C","defaults":[1,2,3,4]})")), "trailing characters");
  // Null leaves the links absent, while an empty list is present with nothing in it.
  EXPECT_FALSE(def(R"("help_links":null)").value().help_links.has_value());
  EXPECT_TRUE(def(R"("help_links":[])").value().help_links->empty());
  EXPECT_EQ(def(R"("help_links":[{"label":"Docs","url":"https://d"}])").value().help_links->at(0),
            (HelpLink{"Docs", "https://d"}));
  // By key the order is free: `url` comes first here and still lands in the second member.
  EXPECT_EQ(def(R"("help_links":[{"url":"u","label":"l"}])").value().help_links->at(0), (HelpLink{"l", "u"}));
  EXPECT_FALSE(field_from_text(R"({"key":"k","label":"K","kind":"select","options":null})").value().options.has_value());
  EXPECT_EQ(error_text(field_from_text(R"({"key":"k","label":"K","kind":"select","options":{}})")),
            "invalid type: map, expected a sequence");
  // Unlike a field's options just above, the field list has no absent state, so null is an error.
  EXPECT_EQ(error_text(def(R"("fields":null)")), "invalid type: null, expected a sequence");
  EXPECT_EQ(field_from_text(R"({"key":"k","label":"K","kind":"select","options":[["v","V"]]})").value().options->at(0),
            (FieldOption{"v", "V"}));
}

TEST(TemplateDef, CopiesAreDeep) {
  auto def = template_def_from_text(
      std::string(R"({"id":"c","label":"C","fields":[{"key":"k","label":"K","kind":"select","options":[["a","A"]],"default":{"x":[1]}}],"defaults":)") +
      kSizing + "}").value();
  // Both copies are taken before the edits below. The field is also copied alone, to check its own
  // copying apart from the template's.
  TemplateDef copy = def;
  TemplateField field_copy = def.fields[0];
  // Changes the source in two places a shallow copy could share: an option inside the optional
  // list, and an array inside the JSON default.
  def.fields[0].options->at(0).label = "changed";
  (*def.fields[0].default_value)["x"].push_back(2);
  EXPECT_EQ(copy.fields[0].options->at(0).label, "A");
  EXPECT_EQ(*copy.fields[0].default_value, nlohmann::json::parse(R"({"x":[1]})"));
  EXPECT_EQ(*field_copy.default_value, nlohmann::json::parse(R"({"x":[1]})"));
}

}  // namespace
}  // namespace cv
