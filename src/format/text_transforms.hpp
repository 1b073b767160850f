#pragma once
// Small text transforms: sentence form, first capital, identifier from a name,
// parent folder of a path, lines of a text. Texts are UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The text without the Unicode white space (by code point) at both ends.
std::string_view trim_white_space(std::string_view text);

// Trimmed of Unicode white space, first character upper-cased (full mapping:
// "ß" -> "SS"), "." appended unless it ends in ".", "!" or "?"; blank -> "".
std::string as_sentence(std::string_view text);

// The first character replaced by its full upper-case mapping, the rest kept.
std::string capitalise_first(std::string_view text);

// A machine identifier from a display name: lower-cased, ASCII letters, digits,
// "-" and "_" kept, every run of other characters one "-", "-" trimmed from both
// ends, at most 64 characters. "My VM 1" -> "my-vm-1".
std::string slugify(std::string_view name);

// Everything before the last "/" or "\"; "/" when that is the first character;
// "" when there is none.
std::string parent_folder(std::string_view path);

// The text after the last "/" or "\".
std::string file_name_part(std::string_view path);

// The text cut at each "\n", one "\r" at each line's end dropped: "a\r\nb" -> "a", "b".
// What follows the last "\n" is a line too, so "" is one empty line and "a\n" two lines.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace cv
