// The reading rules every record shares, shown on the job record (both roads)
// and on list replies.

#include <gtest/gtest.h>

#include <string>

#include "engine/records/job.hpp"
#include "outcome.hpp"

namespace cv {
namespace {

using test::error_text;
using test::outcome;

struct TextCase {
  const char* name;
  std::string text;
  std::string expected;  // "ok" or the whole message, position included
};

// Positions count from 1 and name the character where reading stopped. For the repeated id that is
// column 14, the closing quote of the second key, so its value is never looked at. A missing field
// is only known at the closing brace, hence column 24 for the 24-character record.
TEST(ReadingRules, TextRoadOutcomes) {
  // This text is 25 characters long, which gives the columns 26 and 27 in the rows that put
  // something after it.
  const std::string ok_job = R"({"id":"j","state":"done"})";
  // Three kinds of number fail in an integer field. One with a fraction or exponent is floating
  // point even when whole, like 1.0. 2^63 still fits an unsigned 64-bit integer, so it is an
  // integer of invalid value. 2^64 and anything below -2^63 fit no 64-bit integer and are reported
  // as floating point.
  const TextCase cases[] = {
      {"member that is no field is ignored", R"({"id":"j","colour":{"r":[1,2]},"state":"done","colour":3})", "ok"},
      {"repeated field fails before its value", R"({"id":"a","id":"b","state":"done"})",
       "duplicate field `id` at line 1 column 14"},
      {"field seen once as null counts as seen", R"({"id":"a","state":"s","message":null,"message":"x"})",
       "duplicate field `message` at line 1 column 46"},
      {"missing required field", R"({"id":"a","kind":"scan"})", "missing field `state` at line 1 column 24"},
      {"empty object names the first required field", "{}", "missing field `id` at line 1 column 2"},
      {"one-element array names the position of state", R"(["a"])",
       "invalid length 3, expected struct Job with 14 elements at line 1 column 5"},
      {"array of id, kind, title, state", R"(["a","k","t","running"])", "ok"},
      {"fifteen elements", R"(["a","k","t","s",null,null,null,null,null,null,null,null,null,null,1])",
       "trailing characters at line 1 column 68"},
      {"defaulted text refuses null", R"({"id":"a","kind":null,"state":"s"})",
       "invalid type: null, expected a string at line 1 column 21"},
      {"integer with a fraction", R"({"id":"a","state":"s","bytes_done":1.0})",
       "invalid type: floating point `1.0`, expected a signed 64-bit integer at line 1 column 38"},
      {"integer with an exponent", R"({"id":"a","state":"s","created":1e3})",
       "invalid type: floating point `1e3`, expected a signed 64-bit integer at line 1 column 35"},
      {"2^63 is an invalid value", R"({"id":"a","state":"s","bytes_total":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer at line 1 column 55"},
      {"beyond 64 bits reads as a fraction", R"({"id":"a","state":"s","bytes_total":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected a signed 64-bit integer at line 1 column 56"},
      {"below -2^63 reads as a fraction", R"({"id":"a","state":"s","rate_bps":-9223372036854775809})",
       "invalid type: floating point `-9223372036854775809`, expected a signed 64-bit integer at line 1 column 53"},
      {"state written first is reported first", R"({"id":"a","state":5,"kind":6})",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"record of the wrong kind", R"("job")", "invalid type: string \"job\", expected struct Job at line 1 column 5"},
      {"null record", "null", "invalid type: null, expected struct Job at line 1 column 4"},
      {"blanks around the record", " \t\r\n" + ok_job + "\n\t ", "ok"},
      {"a character after the record", ok_job + " x", "trailing characters at line 1 column 27"},
      {"a second record after the first", ok_job + ok_job, "trailing characters at line 1 column 26"},
      {"keys are case-sensitive", R"({"ID":"a","state":"s"})", "missing field `id` at line 1 column 22"},
      {"escaped key matches after decoding", R"({"\u0069d":"a","st\u0061te":"s"})", "ok"},
      {"trailing comma in an array form", R"(["a","k","t","s",])", "trailing comma at line 1 column 18"},
      {"trailing comma in an object", R"({"id":"a","state":"s",})", "trailing comma at line 1 column 23"},
      {"comma inside a text is no trailing comma", R"(["a,])",
       "syntax error while parsing value - invalid string: missing closing quote at line 1 column 5"},
      {"empty text", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
                         "at line 1 column 0"},
      {"blanks only", "  \n ", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                               "literal at line 2 column 1"},
      {"text cut short", R"({"id":"a","sta)",
       "syntax error while parsing object key - invalid string: missing closing quote; expected string literal at line 1 column 14"},
      {"ignored member must still be JSON", R"({"id":"a","x":[1,,2],"state":"s"})",
       "syntax error while parsing value - unexpected ','; expected '[', '{', or a literal at line 1 column 18"},
      {"byte order mark is not a blank", "\xEF\xBB\xBF" + ok_job,
       "expected value, found a byte order mark at line 1 column 1"},
      {"invalid UTF-8 in a text", "{\"id\":\"a\xff\",\"state\":\"s\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 9"},
      {"overlong UTF-8 in a key", "{\"\xc0\xaf\":1,\"id\":\"a\",\"state\":\"s\"}",
       "syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; expected string literal at line 1 column 3"},
      {"lone surrogate escape", R"({"id":"\ud800","state":"s"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF at line 1 column 14"},
      {"stray byte outside texts", "{\"id\":\"a\",\xff}",
       "syntax error while parsing object key - invalid literal; expected string literal at line 1 column 11"},
      {"position counts lines", "{\n  \"id\": \"a\",\n  \"state\": true\n}",
       "invalid type: boolean `true`, expected a string at line 3 column 15"},
  };
  // The whole message is compared through outcome, not error_text, so a shift in position fails
  // the row too.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(job_from_text(c.text)), c.expected) << c.name;
  }
}

// The position is also kept as numbers beside the message. Columns start again after a line break:
// the closing brace is the 14th character of the second line.
TEST(ReadingRules, TextRoadErrorKeepsItsPosition) {
  auto read = job_from_text("{\"id\":\"a\",\n\"kind\":\"scan\"}");
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().has_position());
  EXPECT_EQ(read.error().line, 2u);
  EXPECT_EQ(read.error().column, 14u);
}

TEST(ReadingRules, ValuesOfEachKind) {
  // The raw strings hand the backslashes to the reader untouched, so it has to decode every escape
  // in stage itself.
  auto read = job_from_text(
      R"({"id":"j-1","kind":"download","title":"Fetch","state":"running","progress":1,)"
      R"("message":null,"bytes_done":-1,"bytes_total":9223372036854775807,"rate_bps":-9223372036854775808,)"
      R"("created":0,"result":null,"stage":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(read.ok()) << read.error().message;
  const Job& job = read.value();
  EXPECT_EQ(job.kind, "download");
  EXPECT_EQ(job.title, "Fetch");
  // A whole number is accepted for a floating point field, although the reverse, 1.0 for an
  // integer field, is refused.
  EXPECT_EQ(job.progress, 1.0);
  EXPECT_FALSE(job.message.has_value());
  EXPECT_EQ(job.bytes_done, -1);
  // This and the next check use the largest and smallest values an integer field can hold, which
  // must arrive exactly and not by way of a floating point number.
  EXPECT_EQ(job.bytes_total, INT64_MAX);
  EXPECT_EQ(job.rate_bps, INT64_MIN);
  EXPECT_EQ(job.created, 0);
  EXPECT_FALSE(job.finished.has_value());
  EXPECT_FALSE(job.result.has_value());
  EXPECT_EQ(job.stage, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

// Nesting counts from the outermost bracket: `result` sits at depth 1.
std::string job_with_nested_result(int levels) {
  // Gives balanced brackets, so the number of levels is the only thing that can make the text
  // fail.
  return R"({"id":"j","state":"done","result":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The record's own brace uses one level. With 126 arrays inside it the total is 127, which is
// accepted, and 127 arrays make 128, which is refused.
TEST(ReadingRules, NestingLimit) {
  auto at_limit = job_from_text(job_with_nested_result(126));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
  const nlohmann::json* inner = &*at_limit.value().result;
  int depth = 0;
  // Goes down through the first element until it meets the empty innermost array. That one is not
  // stepped into, so 126 arrays give a depth of 125.
  while (inner->is_array() && !inner->empty()) {
    inner = &(*inner)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 125);

  EXPECT_EQ(error_text(job_from_text(job_with_nested_result(127))), "recursion limit exceeded");
  // Ignored members count as well.
  std::string ignored = R"({"id":"j","state":"s","x":)" + std::string(127, '[');
  // These brackets are never closed, so the limit has to be reported on the way down, before the
  // reader meets the end of the text.
  EXPECT_EQ(error_text(job_from_text(ignored)), "recursion limit exceeded");
  // Far deeper input stops at the limit instead of exhausting the stack.
  EXPECT_EQ(error_text(job_from_text(R"({"x":)" + std::string(100000, '['))), "recursion limit exceeded");
}

struct ValueCase {
  const char* name;
  std::string text;  // parsed first into a generic value
  std::string expected;
};

// Parsing first changes what the reader can see: positions are gone, repeated keys are already
// merged, and object members come in key order instead of written order. That is why kind is
// reported before state here, while the text road reports state first.
TEST(ReadingRules, ValueRoadOutcomes) {
  // Elements are read before the count is checked. Fifteen good elements fail on the length, but
  // with a wrong first element the error is about that element.
  const ValueCase cases[] = {
      {"a repeated key keeps the last", R"({"id":"a","id":"b","state":"done"})", "ok"},
      {"fifteen elements", R"(["a","k","t","s",null,null,null,null,null,null,null,null,null,null,1])",
       "invalid length 15, expected fewer elements in array"},
      {"an early element fails before the length", R"([1,"k","t","s",null,null,null,null,null,null,null,null,null,null,1])",
       "invalid type: integer `1`, expected a string"},
      {"smallest key is reported first", R"({"id":"a","state":5,"kind":6})",
       "invalid type: integer `6`, expected a string"},
      {"missing field", R"({"id":"a"})", "missing field `state`"},
      {"one-element array", R"(["a"])", "invalid length 3, expected struct Job with 14 elements"},
      {"record of the wrong kind", "[[]]", "invalid type: sequence, expected a string"},
      {"not a record", "12", "invalid type: integer `12`, expected struct Job"},
      {"2^63", R"({"id":"a","state":"s","bytes_total":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {"fraction in an integer field", R"({"id":"a","state":"s","bytes_done":1.0})",
       "invalid type: floating point `1.0`, expected a signed 64-bit integer"},
      {"null result is absent", R"({"id":"a","state":"s","result":null})", "ok"},
  };
  for (const auto& c : cases) {
    auto read = job_from_value(nlohmann::json::parse(c.text));
    EXPECT_EQ(outcome(read), c.expected) << c.name;
    // A parsed value has no lines or columns, so an error from this road must not claim a
    // position.
    if (!read.ok()) {
      EXPECT_FALSE(read.error().has_position()) << c.name;
    }
  }
  // The text road refuses a repeated key, but here the parser has already kept the last one, so id
  // is "b".
  EXPECT_EQ(job_from_value(nlohmann::json::parse(R"({"id":"a","id":"b","state":"done"})")).value().id, "b");
}

TEST(ReadingRules, ValueRoadTakesTheResultOver) {
  nlohmann::json value = nlohmann::json::parse(
      R"({"id":"a","state":"done","result":{"id":"vm-1","list":[1,-2,3.5,"x",null,true],"big":18446744073709551615}})");
  // Copied before the move, because the value must not be relied on once it has been handed over.
  // The big figure, 2^64-1, would be refused in an integer field but has to pass through a result
  // unchanged.
  nlohmann::json expected = value["result"];
  auto read = job_from_value(std::move(value));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read.value().result, expected);
}

TEST(ReadingRules, ListReplies) {
  using test::Case;
  // One bad element fails the whole list, with no partial result. Elements follow the rules for
  // single records, and positions count from the start of the reply: the 7 is reported at column
  // 25 of the full text.
  const Case cases[] = {
      {"empty list", "[]", "ok"},
      {"empty list with blanks", " [ \n ] ", "ok"},
      {"both forms in one list", R"([{"id":"a","state":"s"},["b","","","s"]])", "ok"},
      {"comma after the last element", R"([{"id":"a","state":"s"},])", "trailing comma at line 1 column 25"},
      {"missing comma", R"([{"id":"a","state":"s"} {"id":"b","state":"s"}])",
       "syntax error while parsing array - unexpected '{'; expected ']' at line 1 column 25"},
      {"object where a list is expected", R"({"id":"a","state":"s"})",
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"null where a list is expected", "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"one unreadable element fails the list", R"([{"id":"a","state":"s"},{"id":"b"}])",
       "missing field `state` at line 1 column 34"},
      {"element of the wrong kind", R"([{"id":"a","state":"s"},7])",
       "invalid type: integer `7`, expected struct Job at line 1 column 25"},
      {"text after the list", "[] []", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(jobs_from_text(c.text)), c.expected) << c.name;
  }
  auto read = jobs_from_text(R"([{"id":"z","state":"s"},["a","","","s"],{"id":"m","state":"s"}])");
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read.value().size(), 3u);
  // The ids are out of alphabetical order on purpose, so a reader that sorted the list would fail.
  EXPECT_EQ(read.value()[0].id, "z");
  EXPECT_EQ(read.value()[1].id, "a");
  EXPECT_EQ(read.value()[2].id, "m");
}

// Keys match a field exactly, case and all; any other key is read over. By position,
// the fields come in their declaration order.
TEST(ReadingRules, KeysAndPositions) {
  // Each key is close to a real field, empty or unrelated. "ID" must neither overwrite id nor
  // count as a repeat of it.
  for (const char* ignored : {"ID", "Id", "", "colour", "id ", "results"}) {
    const std::string text = std::string(R"({"id":"j","state":"s",")") + ignored + R"(":"x"})";
    auto read = job_from_text(text);
    ASSERT_TRUE(read.ok()) << ignored;
    EXPECT_EQ(read.value().id, "j") << ignored;
    EXPECT_FALSE(read.value().result.has_value()) << ignored;
  }
  // Every element has a value of its own, so two fields read in swapped order would not equal the
  // expected job.
  auto by_position = job_from_text(
      R"(["i","k","t","s",0.5,"m","v",1,2,3,"g",4,5,{"r":1}])");
  ASSERT_TRUE(by_position.ok()) << by_position.error().message;
  Job want;
  want.id = "i";
  want.kind = "k";
  want.title = "t";
  want.state = "s";
  want.progress = 0.5;
  want.message = "m";
  want.vm_id = "v";
  want.bytes_done = 1;
  want.bytes_total = 2;
  want.rate_bps = 3;
  want.stage = "g";
  want.created = 4;
  want.finished = 5;
  // The inner braces hold a text followed by a value, which the JSON library takes as a key and
  // its member, so this builds the object {"r":1} and not a list.
  want.result = nlohmann::json{{"r", 1}};
  EXPECT_EQ(by_position.value(), want);
  EXPECT_EQ(error_text(job_from_text("7")), "invalid type: integer `7`, expected struct Job");
}

}  // namespace
}  // namespace cv
