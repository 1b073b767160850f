#pragma once
// The last lines of a machine's log files, made safe to show.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cvd {

enum class TailKind { Log, Serial };

// One line of text from QEMU, a guest or a file: valid UTF-8 (bad bytes become
// U+FFFD) without control characters other than TAB. Serial lines also lose
// the terminal's control sequences and keep only what follows a lone carriage
// return.
std::string sanitize_line(std::string_view raw, TailKind kind = TailKind::Log);

// Splits on line feeds and sanitises each line.
std::vector<std::string> sanitize_lines(std::string_view raw, TailKind kind = TailKind::Log);

// The last `count` lines of the file, read backwards from its last 8 MiB;
// each cut at 4096 bytes, at most 2 MiB in all. A missing file gives none.
std::vector<std::string> tail_lines(const std::string& path, std::size_t count, TailKind kind);

}  // namespace cvd
