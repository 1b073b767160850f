#pragma once
// The new-machine wizard's rules that need no widgets: template notes, file
// patterns, default texts, checks of names, SSH keys and numbers, the request's
// value conversions, the Review tiles' texts and the choice of a template for an
// image. The pages apply them to their widgets.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/image_entry.hpp"
#include "engine/records/job.hpp"
#include "engine/records/template_def.hpp"
#include "engine/records/vm_summary.hpp"

namespace cv::new_vm {

using Json = nlohmann::json;

// Paired markers become open/close in turn; an odd last marker stays as typed.
std::string wrap_marked_spans(std::string_view text, std::string_view marker, std::string_view open,
                              std::string_view close);

// One paragraph or list item of a template's notes.
struct NoteBlock {
  std::string marker;  // "", "•" or "{digits}."
  std::vector<std::string> lines;
  bool operator==(const NoteBlock&) const = default;
};
std::vector<NoteBlock> note_blocks(std::string_view notes);
// A block's text as Pango markup: escaped, [links](url), **bold**, `code`.
std::string note_markup(std::string_view text);

// The file extensions of the accepted image kinds, sorted and unique; none when
// a kind outside the known ones is accepted.
std::vector<std::string> accept_extensions(const std::optional<std::vector<std::string>>& accept);
// "*.ext" and "*.EXT" for each extension, in order.
std::vector<std::string> extension_patterns(const std::vector<std::string>& extensions);

// A field default as the text its input starts with.
std::string field_default_text(const OptionalJson& value);

// Library images a file field offers: of the accepted kinds (all but firmware when
// none are named), by lower-cased name, ties in library order.
std::vector<ImageEntry> library_candidates(const std::vector<ImageEntry>& images,
                                           const std::optional<std::vector<std::string>>& accept);
// The sample image of a file field: the first of an accepted kind, preferring
// the given architecture; none when the field names no kinds.
std::optional<std::string> sample_image_path(const std::vector<ImageEntry>& images,
                                             const std::optional<std::vector<std::string>>& accept,
                                             std::string_view arch);

// Validation.
std::optional<std::string> name_error(std::string_view typed, const std::map<std::string, VmSummary>& machines);
bool is_ssh_key_line(std::string_view line);
// Numbers (from 1) of the lines that are not OpenSSH public keys, as text.
std::vector<std::string> bad_ssh_key_lines(std::string_view value);
// The whole text parses as a double (sign, digits, fraction, exponent, inf, nan).
bool parses_as_number(std::string_view text);
// The message for one field's value, or none.
std::optional<std::string> field_error(const TemplateField& field, std::string_view value);

// The request's value of one field, from the text its input holds.
Json field_request_value(std::string_view kind, std::string_view text);
// The operating-system hint a disc or image's file name gives (the logo the
// Images page shows for it); none when the name matches no logo.
std::optional<std::string> os_hint_for_image_path(std::string_view path);

// Review texts.
// Lines of a text that are neither blank nor comments, each trimmed.
std::vector<std::string> meaningful_lines(std::string_view text);
struct TileText {
  std::string value;
  std::optional<std::string> detail;
  bool monospace = false;
};
// The tile of a text-valued field (kinds file, password, sshkeys, textarea and
// others), or none when it has nothing to show.
std::optional<TileText> field_tile_text(std::string_view kind, std::string_view value);

// The preview reply's command line (POSIX-quoted) and its warnings as sentences
// joined by a space ("" for none).
std::string preview_command_line(const Json& reply);
std::string preview_warnings(const Json& reply);

// The machine a finished creation made: the result's "id", else the job's vm_id.
std::optional<std::string> created_machine_id(const Job& job);
// The notice body of a creation that ended other than "done".
std::string creation_failure_body(const Job& job);

// The QEMU builds the host facts offer: (id, label).
std::vector<std::pair<std::string, std::string>> install_choices(const Json& host);

// Templates with a file field that accepts the kind, in order.
std::vector<const TemplateDef*> templates_accepting_kind(const std::vector<TemplateDef>& templates,
                                                         std::string_view kind);
// The image kind of a path: its library entry's, else by extension.
std::string image_kind_for_path(const std::vector<ImageEntry>& images, std::string_view path);
// The template an image opens, or none.
const TemplateDef* template_for_image(const std::vector<TemplateDef>& templates,
                                      const std::vector<ImageEntry>& images, std::string_view path);

}  // namespace cv::new_vm
