#include "format/text_transforms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

void expect_all(const Cases& cases, std::string (*fn)(std::string_view)) {
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(fn(in), want);
  }
}

TEST(AsSentence, TrimsCapitalisesAndEndsWithAStop) {
  expect_all(
      {
          {"", ""},
          {" \t\n ", ""},
          {"\u00a0\u3000\u2028", ""},  // Unicode white space only
          {"engine not found", "Engine not found."},
          {"Done!", "Done!"},
          {"why?", "Why?"},
          {"ok.", "Ok."},
          {"  padded  ", "Padded."},
          {"\u2003em spaces\u2003", "Em spaces."},
          {"connection refused: port 8080", "Connection refused: port 8080."},
          {"\u00dfe", "SSe."},
          {"\u00e9chec", "\u00c9chec."},
          {"1 error", "1 error."},
          {"x", "X."},
          {"later Words untouched", "Later Words untouched."},
          {"ends in dots...", "Ends in dots..."},
          {"\xff bad byte", "\xff bad byte."},  // malformed UTF-8 is carried, not dropped
      },
      cv::as_sentence);
}

TEST(CapitaliseFirst, FullUpperCaseMappingOfTheFirstCharacterOnly) {
  expect_all(
      {
          {"", ""},
          {"running", "Running"},
          {" lead", " lead"},  // no trimming here
          {"Already", "Already"},
          {"\u00df", "SS"},                             // sharp s expands
          {"\u0149n", "\u02bcNn"},                      // n preceded by apostrophe expands
          {"\ufb00ab", "FFab"},                         // ff ligature
          {"\u0390", "\u0399\u0308\u0301"},             // Greek iota, three code points
          {"\u01c6", "\u01c4"},                         // dz caron: upper, not title case
          {"\u0101", "\u0100"},                         // alternating Latin Extended-A block
          {"\u0100", "\u0100"},                         // already upper in that block
          {"\u044f\u0437", "\u042f\u0437"},             // Cyrillic
          {"\u10d0", "\u1c90"},                         // Georgian Mkhedruli
          {"\U00010428x", "\U00010400x"},               // four-byte character
          {"\u4e2d", "\u4e2d"},                         // no case at all
          {"i", "I"},                                   // no locale-specific dotted capital
          {"\xc3", "\xc3"},                             // truncated sequence kept as is
      },
      cv::capitalise_first);
}

TEST(Slugify, KeepsAsciiWordsAndCollapsesOtherRuns) {
  expect_all(
      {
          {"My VM 1", "my-vm-1"},
          {" Hello, World! ", "hello-world"},
          {"a - b", "a---b"},  // kept hyphens never merge with a run
          {"a_-_b", "a_-_b"},
          {"Caf\u00e9 \u00dcn\u00efcode", "caf-n-code"},
          {"?!.,", ""},
          {"", ""},
          {"--x--", "x"},
          {"\u212aelvin", "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
          {"\u0130stanbul", "i-stanbul"},
          {"\xff\xfe" "ab", "ab"},
          {"Ubuntu 24.04 LTS", "ubuntu-24-04-lts"},
      },
      cv::slugify);
}

TEST(Slugify, CutsAfterSixtyFourCharacters) {
  EXPECT_EQ(cv::slugify(std::string(100, 'A')), std::string(64, 'a'));
  // The cut comes after trimming, so the result may end in "-".
  EXPECT_EQ(cv::slugify("  " + std::string(63, 'b') + " c"), std::string(63, 'b') + "-");
}

TEST(ParentFolder, TextBeforeTheLastSeparator) {
  expect_all(
      {
          {"/home/u/disk.qcow2", "/home/u"},
          {"/disk.qcow2", "/"},
          {"\\disk.qcow2", "/"},
          {"disk.qcow2", ""},
          {"", ""},
          {"C:\\Users\\u\\disk.vhdx", "C:\\Users\\u"},
          {"dir/", "dir"},
          {"a/b\\c", "a/b"},
          {"/", "/"},
      },
      cv::parent_folder);
}

TEST(TrimWhiteSpace, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n", ""},
      {"  info status  ", "info status"},
      {"\u00a0name\u3000", "name"},     // no-break and ideographic spaces
      {"a  b", "a  b"},                 // inner runs stay
      {"\u200bzero width", "\u200bzero width"},  // not White_Space
      {"\xff ", "\xff"},                // a malformed byte is content
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cv::trim_white_space(in), want);
  }
}

TEST(SplitLines, EachLineFeedEndsALineAndOneCarriageReturnGoes) {
  using Lines = std::vector<std::string_view>;
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"", {""}},
      {"one", {"one"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a", ""}},          // what follows the last line feed is a line
      {"a\r\nb\r", {"a", "b"}},   // Windows line ends, the last one too
      {"a\r\r\n", {"a\r", ""}},  // only one carriage return goes
      {"\n\n", {"", "", ""}},
      {"a\rb", {"a\rb"}},         // a carriage return inside a line stays
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cv::split_lines(in), want);
  }
}

}  // namespace
