/*
 * Checks how an argument vector becomes one pasteable shell line. Two tests pin the exact quoting
 * text, first for single arguments and then for a program joined with its list. The last test
 * drops the expected text and lets a real shell parse the joined line, so it checks the meaning of
 * the quoting.
 */
#include "format/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(QuoteArg, PlainArgumentsStayAndOthersAreSingleQuoted) {
  // A single quote cannot be escaped inside single quotes, so the quoted text closes, adds \' and
  // reopens: it's becomes 'it'\''s'. An empty argument needs '' or the shell would drop it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-m", "-m"},
      {"/var/lib/vm/disk.qcow2", "/var/lib/vm/disk.qcow2"},
      {"user,hostfwd=tcp::2222-:22", "user,hostfwd=tcp::2222-:22"},
      {"a@b%c+d", "a@b%c+d"},
      {"", "''"},
      {"two words", "'two words'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"$HOME", "'$HOME'"},
      {"a\nb", "'a\nb'"},
      {"back\\slash", "'back\\slash'"},
      {"caf\u00e9", "'caf\u00e9'"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cv::quote_arg(in), want);
  }
}

TEST(JoinArgs, QuotesProgramAndEachArgument) {
  EXPECT_EQ(cv::join_args("qemu-system-x86_64", {"-m", "2048", "-name", "My VM"}),
            "qemu-system-x86_64 -m 2048 -name 'My VM'");
  EXPECT_EQ(cv::join_args("/opt/my qemu/bin/qemu", {}), "'/opt/my qemu/bin/qemu'");
  EXPECT_EQ(cv::join_args("prog", {""}), "prog ''");
}

// What matters is that a pasted line gives the shell back exactly these words:
// run the joined line under /bin/sh and read back the argument vector it saw.
TEST(JoinArgs, ShellReadsBackTheSameArguments) {
  const std::vector<std::string> args = {
      "",           "plain",     "two words",  "it's",          "say \"hi\"", "$HOME",
      "$(echo hi)", "`echo hi`", "a;b&c|d",    "*",             "~",          "#comment",
      "line\nbreak", "tab\there", "back\\slash", "caf\u00e9",   "-n",         "!x",
      "'",          "''",        "a\\'b",      "{a,b}",         "x=$y",       " lead",
  };
  // The shell's printf reuses this format for each remaining argument, ending each with a NUL.
  // Newlines inside arguments therefore cannot be mistaken for separators.
  std::vector<std::string> full = {"%s\\0"};
  full.insert(full.end(), args.begin(), args.end());
  const std::string line = cv::join_args("printf", full);

  FILE* pipe = popen(line.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << line;

  std::vector<std::string> seen;
  // Adjacent NULs yield an empty string, which is how the empty first argument is recovered.
  for (size_t start = 0, nul; (nul = output.find('\0', start)) != std::string::npos; start = nul + 1) {
    seen.push_back(output.substr(start, nul - start));
  }
  EXPECT_EQ(seen, args) << line;
}

}  // namespace
