/*
 * Checks that escape sequences vanish from terminal output while text, tabs, carriage returns and
 * line feeds stay. One table of raw and wanted texts drives the first two tests: whole through
 * strip_terminal_sequences, then in pieces through TerminalTextFilter, which must carry an
 * unfinished sequence from one feed to the next. The last test writes a file and reads it through
 * tail_lines, where sequences cross line ends.
 */
#include "core/terminal_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "core/text_tail.hpp"

namespace cvd {
namespace {

struct Case {
  const char* name;
  std::string raw;
  std::string want;
};

// What installers, boot loaders and shells write to a serial console.
const Case kCases[] = {
    {"colours", "\x1b[0;32m  OK  \x1b[0m] Started", "  OK  ] Started"},
    {"private modes and cursor moves", "\x1b[?25l\x1b[?1049h\x1b[2J\x1b[1;1HMenu\x1b[?25h", "Menu"},
    {"character set designations", "\x1b(B\x1b)0plain\x1b(B\x1b[m", "plain"},
    {"two-byte escapes", "\x1b" "7saved\x1b" "8\x1b=\x1b>", "saved"},
    {"title ended by BEL", "\x1b]0;root@host: ~\a$ ", "$ "},
    {"title ended by ST", "\x1b]2;installer\x1b\\Welcome", "Welcome"},
    {"device control string", "\x1bPq#0;2;0;0;0\x1b\\after", "after"},
    {"application program command", "\x1b_private\x1b\\after", "after"},
    {"cancelled sequence", "\x1b[12\x18text", "text"},
    {"escape inside a sequence starts another", "\x1b[3\x1b[1mbold", "bold"},
    {"control inside a sequence still acts", "\x1b[1\r;2Hx", "\rx"},
    {"CSI broken by text beyond ASCII", "\x1b[1\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    {"escape before text beyond ASCII", "\x1b\xC3\xA9", "\xC3\xA9"},
    {"sequence across a line feed", "a\x1b[1\n;31mb", "a\nb"},
    {"open string ends at the line", "\x1b]0;no end\nnext", "\nnext"},
    {"lone escape at the end", "text\x1b", "text"},
    {"plain text untouched", "caf\xC3\xA9 \t100%\r", "caf\xC3\xA9 \t100%\r"},
};

TEST(TerminalText, SequencesGoAndTextStays) {
  for (const auto& c : kCases) EXPECT_EQ(strip_terminal_sequences(c.raw), c.want) << c.name;
}

// Output reaches the filter in pieces cut anywhere; every cut gives the same text.
TEST(TerminalText, APieceEndingInsideASequenceIsFinishedByTheNext) {
  for (const auto& c : kCases) {
    // The cut runs from 0 up to and including the length, so an empty first piece and an empty
    // second piece are tried too.
    for (std::size_t cut = 0; cut <= c.raw.size(); ++cut) {
      // Each cut needs a new filter: one that ended on an open sequence, as after "text\x1b",
      // would swallow the start of the next run.
      TerminalTextFilter filter;
      std::string got = filter.feed(std::string_view(c.raw).substr(0, cut));
      got += filter.feed(std::string_view(c.raw).substr(cut));
      EXPECT_EQ(got, c.want) << c.name << ", cut at " << cut;
    }
    TerminalTextFilter bytewise;
    std::string got;
    // A single char has no terminator, so the view is given its length.
    for (char ch : c.raw) got += bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(got, c.want) << c.name << ", a byte at a time";
  }
}

// The serial tail reads the guest's output as one text: a sequence that spans
// lines leaves nothing on either.
TEST(TerminalText, SerialTailStripsSequencesThatSpanLines) {
  char tmpl[] = "/tmp/cv-serial-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/serial.log";
  // In the last line the title goes first, leaving 50%, a carriage return and 100%; the text after
  // the return replaces what stood before it, so 100% remains. The stream is a temporary and
  // closes here, before the file is read.
  std::ofstream(path, std::ios::binary) << "\x1b[1;32mBooting\x1b[0m\r\n"
                                           "menu \x1b[2\n;5Hentry\x1b(B\r\n"
                                           "\x1b]0;t\x1b\\50%\r\x1b[K100%\r\n";
  EXPECT_EQ(tail_lines(path, 10, TailKind::Serial), (std::vector<std::string>{"Booting", "menu ", "entry", "100%"}));
  // The QEMU log keeps its text: only control characters go.
  EXPECT_EQ(tail_lines(path, 1, TailKind::Log), (std::vector<std::string>{"]0;t\\50%[K100%"}));
  ::unlink(path.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace cvd
