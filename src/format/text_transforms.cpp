/*
 * Cleans and cuts UTF-8 text for display, machine ids and paths. The functions that depend on
 * whole characters step through the text with unicode::decode_at, which reports a length of at
 * least 1 even for malformed input, so their loops end. The path and line functions search for
 * ASCII bytes, which never occur inside a multi-byte character. trim_white_space and split_lines
 * return views into the caller's text, which must outlive them.
 */
#include "format/text_transforms.hpp"

#include "format/unicode_case.hpp"

namespace cv {
namespace {

constexpr std::size_t kSlugMaxLength = 64;

bool is_slug_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The text with its first character replaced by its full upper-case mapping.
std::string upper_first(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  const unicode::Decoded first = unicode::decode_at(text, 0);
  out.reserve(text.size() + 2);
  if (first.valid) {
    unicode::append_upper(out, first.code_point);
  } else {
    // A malformed first byte is copied as it is; first.length is 1 then, so the rest follows
    // without a gap.
    out += text[0];
  }
  out.append(text.substr(first.length));
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen_content = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded ch = unicode::decode_at(text, pos);
    // Bytes that don't decode count as content and are kept. For " a b " begin becomes 1 and end
    // 4, giving "a b": the inner space stays because end moves past it with the "b".
    if (!(ch.valid && unicode::is_white_space(ch.code_point))) {
      if (!seen_content) begin = pos;
      seen_content = true;
      end = pos + ch.length;
    }
    pos += ch.length;
  }
  return seen_content ? text.substr(begin, end - begin) : std::string_view();
}

std::string as_sentence(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};

  std::string out = upper_first(trimmed);
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

std::string capitalise_first(std::string_view text) { return upper_first(text); }

std::string slugify(std::string_view name) {
  std::string slug;
  // True while the last thing written was a "-" standing for other characters, so that a run
  // writes only one. A literal "-" goes through keep and resets it: "a - b" gives "a---b".
  bool after_other = false;
  const auto keep = [&](char c) {
    slug += c;
    after_other = false;
  };
  const auto other = [&] {
    if (!after_other) slug += '-';
    after_other = true;
  };

  for (std::size_t pos = 0; pos < name.size();) {
    const unicode::Decoded ch = unicode::decode_at(name, pos);
    pos += ch.length;
    if (!ch.valid) {
      other();
    } else if (ch.code_point < 0x80) {
      char c = static_cast<char>(ch.code_point);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (is_slug_kept(c)) {
        keep(c);
      } else {
        other();
      }
    } else if (ch.code_point == 0x212A) {
      keep('k');  // KELVIN SIGN lower-cases to an ASCII "k"
    } else if (ch.code_point == 0x0130) {
      keep('i');  // CAPITAL I WITH DOT ABOVE lower-cases to "i" + U+0307
      other();
    } else {
      // Every other character lower-cases to non-ASCII characters only.
      other();
    }
  }

  const std::size_t first = slug.find_first_not_of('-');
  // Nothing but dashes is left: "!!!" became "-", and the result is empty.
  if (first == std::string::npos) return {};
  const std::size_t last = slug.find_last_not_of('-');
  slug = slug.substr(first, last - first + 1);
  // The slug is pure ASCII by now, so a cut at 64 bytes can't split a character.
  if (slug.size() > kSlugMaxLength) slug.resize(kSlugMaxLength);
  return slug;
}

std::string parent_folder(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return {};
  // Without this case "/vm" would give an empty text, the same as a path with no separator.
  if (sep == 0) return "/";
  return std::string(path.substr(0, sep));
}

std::string file_name_part(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // After a final "\n" start equals text.size(), which substr accepts, so the last round adds an
    // empty line.
    start = end + 1;
  }
  return lines;
}

}  // namespace cv
