/*
 * Feeds JSON for image entries, catalogue entries and scan results to two readers, one taking text
 * and one taking an already parsed value, and checks that both accept or refuse it as expected.
 * Table rows pass through both_roads, which runs the two readers and drops positions from the
 * errors, and per_road, which splits an expected text where the roads differ. Since "ok" says
 * nothing about what was read, direct assertions after each table check the resulting fields. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "engine/records/image_entry.hpp"
#include "engine/records/scan_result.hpp"
#include "outcome.hpp"

namespace cv {
namespace {

using test::both_roads;
using test::error_text;

using test::Case;

// A short array is refused at the first required field it fails to reach, and the "invalid length"
// figure is that field's position counted from 0. With two elements, path and name are filled and
// kind at position 2 is missing, hence "invalid length 2". The optional fields behind kind may be
// left out.
TEST(ImageEntry, ReadsAndRefuses) {
  // Where an expected text holds a bar, the left part is for the text road and the right for the
  // value road. For 99999999999999999999 the text road can quote the digits as written, but the
  // value road sees only the floating point number they were parsed into and prints 1e+20.
  const Case cases[] = {
      {"path, name and kind", R"({"path":"/i/a.iso","name":"a","kind":"iso"})", "ok"},
      {"array of three texts", R"(["/i/a.iso","a","iso"])", "ok"},
      {"array of two", R"(["/i/a.iso","a"])", "invalid length 2, expected struct ImageEntry with 7 elements"},
      {"no path", R"({"name":"a","kind":"iso"})", "missing field `path`"},
      {"no kind", R"({"path":"p","name":"a"})", "missing field `kind`"},
      {"null bytes", R"({"path":"p","name":"a","kind":"iso","bytes":null})",
       "invalid type: null, expected a signed 64-bit integer"},
      {"negative bytes", R"({"path":"p","name":"a","kind":"iso","bytes":-1})", "ok"},
      {"bytes with a fraction", R"({"path":"p","name":"a","kind":"iso","bytes":1.5})",
       "invalid type: floating point `1.5`, expected a signed 64-bit integer"},
      {"bytes beyond 64 bits", R"({"path":"p","name":"a","kind":"iso","bytes":99999999999999999999})",
       "invalid type: floating point `99999999999999999999`, expected a signed 64-bit integer|"
       "invalid type: floating point `1e+20`, expected a signed 64-bit integer"},
      {"null users", R"({"path":"p","name":"a","kind":"iso","in_use_by":null})", "ok"},
      {"users of the wrong kind", R"({"path":"p","name":"a","kind":"iso","in_use_by":"vm"})",
       "invalid type: string \"vm\", expected a sequence"},
  };
  // Each row has to be well-formed JSON, because both_roads parses the text into a generic value
  // and that parse throws on a syntax error.
  for (const auto& c : cases) {
    auto [text, value] = both_roads(c.text, image_entry_from_text, image_entry_from_value);
    auto [want_text, want_value] = test::per_road(c.expected);
    EXPECT_EQ(text, want_text) << c.name;
    EXPECT_EQ(value, want_value) << c.name;
  }
  // Fields left out of the input read as 0 for bytes and as absent for the three optional ones, so
  // the object form and the array form must both equal this record.
  ImageEntry minimal{"/i/a.iso", "a", "iso", 0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(image_entry_from_text(R"({"path":"/i/a.iso","name":"a","kind":"iso"})").value(), minimal);
  EXPECT_EQ(image_entry_from_text(R"(["/i/a.iso","a","iso"])").value(), minimal);
  // A null user list reads as absent, while the empty list below reads as present with no items.
  // Callers can tell the two apart, so neither may be folded into the other.
  EXPECT_FALSE(image_entry_from_text(R"({"path":"p","name":"a","kind":"iso","in_use_by":null})").value().in_use_by);
  auto empty = image_entry_from_text(R"({"path":"p","name":"a","kind":"iso","in_use_by":[]})").value();
  ASSERT_TRUE(empty.in_use_by.has_value());
  EXPECT_TRUE(empty.in_use_by->empty());
}

TEST(ImageEntry, ListReply) {
  auto empty = image_entries_from_text("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  // One reply may mix object and array elements. A kind that is not among the usual words is kept
  // as it came, not refused.
  auto two = image_entries_from_text(R"([{"path":"/b","name":"b","kind":"disk","bytes":5},["/a","a","x-new-kind"]])");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value()[0].path, "/b");
  EXPECT_EQ(two.value()[1].kind, "x-new-kind");
  // A lone record is not wrapped into a list of one. The reader insists on a sequence at the top.
  EXPECT_EQ(error_text(image_entries_from_text(R"({"path":"/b","name":"b","kind":"disk"})")),
            "invalid type: map, expected a sequence");
}

TEST(CatalogEntry, ReadsAndRefuses) {
  // Null is accepted for the family but refused for emulated, which is a plain boolean. Thirteen
  // elements are one more than the record has: the text road stops at the extra one and calls it
  // trailing characters, while the value road already knows the count and reports 13.
  const Case cases[] = {
      {"required fields", R"({"id":"debian","label":"Debian","kind":"iso"})", "ok"},
      {"null emulated", R"({"id":"d","label":"D","kind":"iso","emulated":null})",
       "invalid type: null, expected a boolean"},
      {"no label", R"({"id":"d","kind":"iso"})", "missing field `label`"},
      {"array of three", R"(["d","D","linux"])", "invalid length 3, expected struct CatalogEntry with 12 elements"},
      {"array of four, family null", R"(["d","D",null,"iso"])", "ok"},
      {"array of thirteen", R"(["d","D",null,"iso",null,null,null,null,null,null,false,null,1])",
       "trailing characters|invalid length 13, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto [text, value] = both_roads(c.text, catalog_entry_from_text, catalog_entry_from_value);
    auto [want_text, want_value] = test::per_road(c.expected);
    EXPECT_EQ(text, want_text) << c.name;
    EXPECT_EQ(value, want_value) << c.name;
  }
  // The array ends after kind, so the later fields take their defaults: emulated is false and the
  // note is absent.
  auto four = catalog_entry_from_text(R"(["d","D",null,"iso"])").value();
  EXPECT_FALSE(four.os_family.has_value());
  EXPECT_FALSE(four.emulated);
  EXPECT_FALSE(four.support_note.has_value());
  // The two raw strings join into one JSON text that sets all twelve fields. The byte figures
  // differ, 1 and 2, so reading one into the other's place would show.
  auto full = catalog_entries_from_text(
      R"([{"id":"w","label":"W","os_family":"windows","kind":"manual","url":"https://x","bytes":1,"approx_bytes":2,)"
      R"("homepage":"h","notes":"n","arch":"aarch64","emulated":true,"support_note":"s"}])");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_TRUE(full.value()[0].emulated);
  EXPECT_EQ(full.value()[0].approx_bytes, 2);
}

TEST(ScanResult, ReadsAndRefuses) {
  // No field of a scan result is required, so both empty forms pass. Its folders are stricter:
  // leaving out known fails by name, and an array of three fails at position 3.
  const Case cases[] = {
      {"empty object", "{}", "ok"},
      {"empty array", "[]", "ok"},
      {"null found", R"({"found":null})", "invalid type: null, expected a sequence"},
      {"found holds anything", R"({"found":[1,"a",null,{}]})", "ok"},
      {"folder without known", R"({"folders":[{"path":"/a","count":1,"bytes":2}]})", "missing field `known`"},
      {"folder array of three", R"({"folders":[["/a",2,700]]})",
       "invalid length 3, expected struct ScanFolder with 4 elements"},
      {"folder of the wrong kind", R"({"folders":["/a"]})", "invalid type: string \"/a\", expected struct ScanFolder"},
      {"six elements", "[[],[],0,0,false,1]", "trailing characters|invalid length 6, expected fewer elements in array"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct ScanResult"},
      {"stopped early null", R"({"stopped_early":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto [text, value] = both_roads(c.text, scan_result_from_text, scan_result_from_value);
    auto [want_text, want_value] = test::per_road(c.expected);
    EXPECT_EQ(text, want_text) << c.name;
    EXPECT_EQ(value, want_value) << c.name;
  }
  // Both empty forms must give exactly the default-built record.
  EXPECT_EQ(scan_result_from_value(nlohmann::json::object()).value(), ScanResult{});
  EXPECT_EQ(scan_result_from_value(nlohmann::json::array()).value(), ScanResult{});
  // The unknown key x is passed over, and a null inside found counts as an element, which is why
  // the size is 4.
  auto found = scan_result_from_value(nlohmann::json::parse(R"({"found":[1,"a",null,{}],"x":1})")).value();
  ASSERT_EQ(found.found.size(), 4u);
  EXPECT_TRUE(found.found[2].is_null());

  // By position the order is found, folders, scanned_dirs, elapsed_ms, stopped_early, and the
  // folder inside is itself given by position.
  auto folder = scan_result_from_value(nlohmann::json::parse(R"([[],[["/a",2,700,false]],3,4,true])")).value();
  ASSERT_EQ(folder.folders.size(), 1u);
  EXPECT_EQ(folder.folders[0], (ScanFolder{"/a", 2, 700, false}));
  EXPECT_EQ(folder.scanned_dirs, 3);
  EXPECT_EQ(folder.elapsed_ms, 4);
  EXPECT_TRUE(folder.stopped_early);
  auto named = scan_result_from_value(
      nlohmann::json::parse(R"({"found":[],"folders":[{"path":"/p","count":1,"bytes":2,"known":true}]})")).value();
  EXPECT_EQ(named.folders.at(0), (ScanFolder{"/p", 1, 2, true}));
}

}  // namespace
}  // namespace cv
