/*
 * Plain functions that decide what the new-machine wizard shows, accepts and sends. Notes go from
 * text to blocks and then, block by block, to markup. A field's text is judged by field_error and
 * converted separately by field_request_value; both rely on parses_as_number, so a change there
 * affects the message and the request together. The image helpers match kinds against accept
 * lists, and template_for_image builds on them to pick a template. Nothing is remembered between
 * calls: the only statics are constant tables.
 */
#include "pages/new_vm/wizard_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/records/json_members.hpp"
#include "format/command_line.hpp"
#include "format/markup.hpp"
#include "format/text_transforms.hpp"
#include "format/unicode_case.hpp"
#include "os_logos/os_logos.hpp"
#include "shell/library_order.hpp"

namespace cv::new_vm {
namespace {

// Words split at runs of white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means the scan is between words; otherwise this is the byte where the current word began.
  std::size_t word_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded ch = unicode::decode_at(text, pos);
    // Bytes that don't decode count as part of a word, so the text is not split at them.
    const bool space = ch.valid && unicode::is_white_space(ch.code_point);
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    // Steps by the decoded length, so a multi-byte space is passed over whole.
    pos += ch.length;
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// all_of is true for an empty range, so the emptiness test is what keeps a note line such as ".
// text" from becoming a numbered item.
bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The size test must come first: std::equal is given no end for b and could otherwise read past
// it.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found everywhere.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Expects text that is already escaped and turns [label](address) into a Pango link. For "see
// [a](b)!" it copies "see ", takes "a" as the label and "b" as the address, and goes on at "!".
// The address ends at the first ")".
std::string link_markup(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('[', pos);
    // npos is handed down the chain, so the single test of close covers a missing bracket at any
    // step; the rest of the text is then copied as it stands.
    const std::size_t middle = open == std::string_view::npos ? open : text.find("](", open);
    const std::size_t close = middle == std::string_view::npos ? middle : text.find(')', middle + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    // A bare quotation mark would end the href attribute early.
    const std::string uri = replace_all(std::string(text.substr(middle + 2, close - middle - 2)), "\"", "&quot;");
    out += "<a href=\"" + uri + "\">";
    out.append(text.substr(open + 1, middle - open - 1));
    out += "</a>";
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// Cuts the text at the markers and joins the pieces again with tags between them. "a**b**c**d"
// gives four pieces and three markers: the first becomes open, the second close, and the third is
// put back as typed. The marker must not be empty, or the search would never move on.
std::string wrap_marked_spans(std::string_view text, std::string_view marker, std::string_view open,
                              std::string_view close) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + marker.size();
  }
  pieces.push_back(text.substr(start));
  const std::size_t markers = pieces.size() - 1;
  // A lone marker has no partner, so the text goes back unchanged.
  if (markers <= 1) return std::string(text);
  std::string out(pieces[0]);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Piece i follows marker number i, so with an odd count the one left over is where i equals
    // markers.
    const bool unpaired = markers % 2 == 1 && i == markers;
    out.append(unpaired ? marker : (i % 2 == 1 ? open : close));
    out.append(pieces[i]);
  }
  return out;
}

// A line-by-line parser: a list marker or a blank line ends the current block and other lines join
// it, so an item can run over several source lines. "1. a", "b", "", "c" gives an item "1."
// holding "a" and "b", then a paragraph "c".
std::vector<NoteBlock> note_blocks(std::string_view notes) {
  std::string text(notes);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  // The views point into the local text, which must stay unchanged until the loop is done.
  std::vector<std::string_view> lines = split_lines(text);
  lines.emplace_back();  // closes the last block

  std::vector<NoteBlock> blocks;
  NoteBlock current;
  const auto close_block = [&] {
    // Several blank lines in a row, or a list marker right after one, find nothing to store, so no
    // empty block is made.
    if (!current.lines.empty()) blocks.push_back(std::move(current));
    // A fresh block makes sure that no marker carries over into the next paragraph.
    current = NoteBlock{};
  };
  for (std::string_view raw : lines) {
    const std::string_view line = trim_white_space(raw);
    // In "12. text" dot is 2 and the digits before it form the marker. In "e.g. text" the part
    // before it isn't all digits, so the line stays ordinary text.
    const std::size_t dot = line.find(". ");
    if (line.substr(0, 2) == "- " || line.substr(0, 2) == "* ") {
      close_block();
      current.marker = "•";
      current.lines.emplace_back(line.substr(2));
    } else if (dot != std::string_view::npos && is_ascii_digits(line.substr(0, dot))) {
      close_block();
      current.marker = std::string(line.substr(0, dot)) + ".";
      current.lines.emplace_back(line.substr(dot + 2));
    } else if (line.empty()) {
      close_block();
    } else {
      current.lines.emplace_back(line);
    }
  }
  return blocks;
}

// Escaping comes first, because it would turn the tags added afterwards into visible text.
std::string note_markup(std::string_view text) {
  std::string markup = link_markup(escape_markup(text));
  markup = wrap_marked_spans(markup, "**", "<b>", "</b>");
  return wrap_marked_spans(markup, "`", "<tt>", "</tt>");
}

std::vector<std::string> accept_extensions(const std::optional<std::vector<std::string>>& accept) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kExtensions = {
      {"iso", {"iso"}},
      {"drivers", {"iso"}},
      {"disk", {"qcow2", "img", "raw", "vmdk", "vhd", "vhdx", "vdi"}},
      {"firmware", {"fd", "bin", "rom"}},
      {"cloud", {"img", "qcow2"}},
  };
  std::vector<std::string> out;
  if (!accept) return out;
  for (const std::string& kind : *accept) {
    auto it = kExtensions.find(kind);
    // One unknown kind drops what was gathered so far, since patterns for the other kinds alone
    // would leave its files out.
    if (it == kExtensions.end()) return {};
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // Kinds overlap: "disk" with "cloud" lists img and qcow2 twice. unique removes only equal
  // neighbours, so the sort has to come before it.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> extension_patterns(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const std::string& ext : extensions) {
    std::string upper = ext;
    // Changes ASCII letters only, so the result doesn't depend on the locale.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    out.push_back("*." + ext);
    out.push_back("*." + upper);
  }
  return out;
}

// An absent value, null, true, false, an array and an object all give an empty text.
std::string field_default_text(const OptionalJson& value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  // The writer gives integers in decimal and other numbers in their shortest
  // exact form, keeping ".0" on whole floating-point values.
  if (value->is_number()) return value->dump();
  return {};
}

std::vector<ImageEntry> library_candidates(const std::vector<ImageEntry>& images,
                                           const std::optional<std::vector<std::string>>& accept) {
  // Each name is lowered once and kept beside a pointer into images, so entries are copied only
  // after the sort.
  std::vector<std::pair<std::string, const ImageEntry*>> keyed;
  for (const ImageEntry& image : images) {
    // An empty accept list is treated like an absent one: both offer everything but firmware.
    const bool offered = accept && !accept->empty() ? contains(*accept, image.kind) : image.kind != "firmware";
    if (offered) keyed.emplace_back(lower_name(image.name), &image);
  }
  // Compares the names alone. Comparing whole pairs would order equal names by address instead of
  // leaving them in library order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ImageEntry> out;
  out.reserve(keyed.size());
  for (const auto& [key, image] : keyed) out.push_back(*image);
  return out;
}

std::optional<std::string> sample_image_path(const std::vector<ImageEntry>& images,
                                             const std::optional<std::vector<std::string>>& accept,
                                             std::string_view arch) {
  if (!accept || accept->empty()) return std::nullopt;
  // The architecture is a preference, not a condition: when no accepted image has it, the second
  // pass takes the first accepted one whatever its architecture.
  if (!arch.empty()) {
    for (const ImageEntry& image : images)
      if (contains(*accept, image.kind) && image.arch && *image.arch == arch) return image.path;
  }
  for (const ImageEntry& image : images)
    if (contains(*accept, image.kind)) return image.path;
  return std::nullopt;
}

// Checks for a clash in two ways: the slug against each machine's key and id, and the lowered name
// against the machine's lowered name. A name whose slug is already an id is therefore refused even
// if no machine shows that name.
std::optional<std::string> name_error(std::string_view typed, const std::map<std::string, VmSummary>& machines) {
  const std::string_view name = trim_white_space(typed);
  if (name.empty()) return std::string("Give the virtual machine a name.");
  const std::string slug = slugify(name);
  if (slug.empty()) return std::string("Use at least one letter or digit.");
  const std::string lowered = lower_name(name);
  for (const auto& [id, machine] : machines) {
    if (id == slug || machine.id == slug || lower_name(machine.name) == lowered)
      return "There's already a virtual machine called " + std::string(name) + ".";
  }
  return std::nullopt;
}

// Blank lines and # comments pass, so they are not reported as bad keys. Otherwise the first word
// must be a listed type, which means that a line with options before the type fails. The second
// word needs at least 20 characters of the Base64 alphabet; it isn't decoded, and later words are
// ignored.
bool is_ssh_key_line(std::string_view raw) {
  const std::string_view line = trim_white_space(raw);
  if (line.empty() || line.front() == '#') return true;
  static const std::vector<std::string> kTypes = {
      "ssh-rsa",
      "ssh-dss",
      "ssh-ed25519",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
  };
  const std::vector<std::string_view> words = split_words(line);
  if (words.size() < 2 || !contains(kTypes, words[0]) || words[1].size() < 20) return false;
  return std::all_of(words[1].begin(), words[1].end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

std::vector<std::string> bad_ssh_key_lines(std::string_view value) {
  std::vector<std::string> bad;
  const std::vector<std::string_view> lines = split_lines(trim_white_space(value));
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!is_ssh_key_line(lines[i])) bad.push_back(std::to_string(i + 1));
  return bad;
}

// Checks the form without converting. "5.", ".5" and "-1e+3" pass; ".", "1e" and "0x10" don't.
// White space isn't skipped, so callers trim first.
bool parses_as_number(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity") ||
      equals_ignoring_ascii_case(rest, "nan"))
    return true;
  std::size_t pos = 0;
  // Counts the digits on both sides of the point together, so one side may be empty but not both.
  std::size_t digits = 0;
  const auto take_digits = [&] {
    std::size_t n = 0;
    while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') ++pos, ++n;
    return n;
  };
  digits += take_digits();
  if (pos < rest.size() && rest[pos] == '.') {
    ++pos;
    digits += take_digits();
  }
  if (digits == 0) return false;
  if (pos < rest.size() && (rest[pos] == 'e' || rest[pos] == 'E')) {
    ++pos;
    if (pos < rest.size() && (rest[pos] == '+' || rest[pos] == '-')) ++pos;
    // Once an "e" has been read, at least one exponent digit must follow.
    if (take_digits() == 0) return false;
  }
  // Anything left over, such as the unit in "8 GB", makes the text fail.
  return pos == rest.size();
}

// Toggles have no error. An empty value is settled before the checks by kind, so those see filled
// text only, and an optional field may stay empty. Kinds without a check of their own pass once
// they are filled.
std::optional<std::string> field_error(const TemplateField& field, std::string_view raw) {
  if (field.kind == "toggle") return std::nullopt;
  const std::string_view value = trim_white_space(raw);
  if (value.empty()) {
    if (field.required.value_or(false)) return field.label + " is required.";
    return std::nullopt;
  }
  if (field.kind == "sshkeys") {
    const std::vector<std::string> bad = bad_ssh_key_lines(value);
    if (bad.empty()) return std::nullopt;
    std::string numbers;
    for (const std::string& n : bad) numbers += (numbers.empty() ? "" : ", ") + n;
    return "Line " + numbers +
           " doesn't look like an OpenSSH public key (such as \"ssh-ed25519 AAAA… you@laptop\").";
  }
  if (field.kind == "number" && !parses_as_number(value)) return field.label + " must be a number.";
  return std::nullopt;
}

std::optional<std::string> os_hint_for_image_path(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  // Matches only the part after the last slash, so a folder's name can't decide the logo.
  const OsLogo* logo = match_os_logo(logo_key_for_file_name(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  if (!logo) return std::nullopt;
  return std::string(logo->logo_key);
}

// White space is handled by kind: a password stays exactly as typed, keys and text areas change
// only their line ends, and paths, numbers and the remaining text kinds are trimmed.
Json field_request_value(std::string_view kind, std::string_view text) {
  if (kind == "file") {
    // Trimming comes first so that quotation marks around the path are at its ends and can be
    // removed.
    std::string_view path = trim_white_space(text);
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    return std::string(path);
  }
  if (kind == "toggle") return text == "true";
  if (kind == "number") {
    std::string_view number = trim_white_space(text);
    if (!parses_as_number(number)) return nullptr;
    // from_chars accepts a minus sign but no plus. Calling front() needs a filled text, which the
    // check above ensures.
    if (number.front() == '+') number.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Null stands for what can't be sent as a finite double: "1e999" is out of range, while "inf"
    // and "nan" pass the form check and are stopped by isfinite.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return nullptr;
    return value;
  }
  if (kind == "sshkeys" || kind == "textarea") return replace_all(std::string(text), "\r\n", "\n");
  if (kind == "password") return std::string(text);
  return std::string(trim_white_space(text));
}

std::vector<std::string> meaningful_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(trim_white_space(text))) {
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty() && trimmed.front() != '#') out.emplace_back(trimmed);
  }
  return out;
}

// A password's tile says only that one is set and never holds its text. Keys are counted with
// meaningful_lines, so a comment above two keys still shows "2 keys".
std::optional<TileText> field_tile_text(std::string_view kind, std::string_view raw) {
  const std::string_view value = trim_white_space(raw);
  if (kind == "password") {
    if (value.empty()) return std::nullopt;
    return TileText{"Set", std::nullopt, false};
  }
  if (kind == "file") {
    if (value.empty()) return std::nullopt;
    return TileText{file_name_part(value), parent_folder(value), true};
  }
  if (kind == "sshkeys") {
    const std::size_t keys = meaningful_lines(value).size();
    if (keys == 0) return std::nullopt;
    return TileText{keys == 1 ? std::string("1 key") : std::to_string(keys) + " keys", std::nullopt, false};
  }
  if (kind == "textarea") {
    const std::vector<std::string> lines = meaningful_lines(value);
    if (lines.empty()) return std::nullopt;
    std::optional<std::string> detail;
    // A single line is already shown in full by the tile, so only longer texts get a count.
    if (lines.size() > 1) detail = std::to_string(lines.size()) + " lines";
    return TileText{lines.front(), detail, false};
  }
  if (value.empty()) return std::nullopt;
  return TileText{std::string(value), std::nullopt, false};
}

std::string preview_command_line(const Json& reply) {
  const std::vector<std::string> args = json_text_items(reply, "args");
  const std::string program = json_text_or_empty(reply, "program");
  // Without a program there is nothing to quote in its place.
  if (program.empty()) {
    std::string line;
    for (const std::string& arg : args) line += (line.empty() ? "" : " ") + quote_arg(arg);
    return line;
  }
  return join_args(program, args);
}

std::string preview_warnings(const Json& reply) {
  std::string out;
  for (const std::string& warning : json_text_items(reply, "warnings")) {
    const std::string sentence = as_sentence(warning);
    // Skipped before joining, so an empty warning adds no extra space.
    if (sentence.empty()) continue;
    out += (out.empty() ? "" : " ") + sentence;
  }
  return out;
}

std::optional<std::string> created_machine_id(const Job& job) {
  // A result that gives no id doesn't end the search; the job's own vm_id is used then too.
  if (job.result)
    if (std::optional<std::string> id = json_text(*job.result, "id")) return id;
  return job.vm_id;
}

std::string creation_failure_body(const Job& job) {
  if (job.state == "cancelled") return "It was cancelled.";
  // A missing message and an empty one are treated alike.
  return as_sentence(job.message && !job.message->empty() ? *job.message : "The job stopped without saying why");
}

std::vector<std::pair<std::string, std::string>> install_choices(const Json& host) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& install : json_array_member(host, "installs")) {
    std::optional<std::string> id = json_text(install, "id");
    if (!id) continue;
    // The id can serve as the label, so it is read here, before the next line moves it away.
    std::string label = json_text(install, "label").value_or(*id);
    out.emplace_back(std::move(*id), std::move(label));
  }
  return out;
}

// The pointers lead into templates and hold only while that vector is neither changed nor
// destroyed.
std::vector<const TemplateDef*> templates_accepting_kind(const std::vector<TemplateDef>& templates,
                                                         std::string_view kind) {
  std::vector<const TemplateDef*> out;
  for (const TemplateDef& def : templates) {
    const bool accepts = std::any_of(def.fields.begin(), def.fields.end(), [&](const TemplateField& field) {
      return field.kind == "file" && field.accept && contains(*field.accept, kind);
    });
    if (accepts) out.push_back(&def);
  }
  return out;
}

std::string image_kind_for_path(const std::vector<ImageEntry>& images, std::string_view path) {
  for (const ImageEntry& image : images)
    if (image.path == path) return image.kind;
  const std::string lowered = lower_name(path);
  // The length test keeps size() - 4 from wrapping around for short paths. The path was lowered,
  // so ".ISO" counts as well.
  return lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, ".iso") == 0 ? "iso" : "disk";
}

// Narrows the templates to those that accept the image's kind, then chooses by file name.
// "Win11.iso" contains "win" once lowered and takes the template with id "windows" if that is a
// candidate. In other cases the first candidate with another id wins, and "windows" is the result
// only when there is no other.
const TemplateDef* template_for_image(const std::vector<TemplateDef>& templates,
                                      const std::vector<ImageEntry>& images, std::string_view path) {
  const std::vector<const TemplateDef*> candidates = templates_accepting_kind(templates, image_kind_for_path(images, path));
  if (candidates.empty()) return nullptr;
  if (lower_name(file_name_part(path)).find("win") != std::string::npos) {
    for (const TemplateDef* def : candidates)
      if (def->id == "windows") return def;
  }
  for (const TemplateDef* def : candidates)
    if (def->id != "windows") return def;
  return candidates.front();
}

}  // namespace cv::new_vm
