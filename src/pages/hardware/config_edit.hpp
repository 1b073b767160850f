#pragma once
// Reading and changing a machine's configuration, a generic JSON object the
// engine owns. Reads are lenient: a member that is missing or of another type
// reads as absent. Changes are edits applied to a copy by key path; every member
// an edit does not name is sent back as loaded. Nothing here uses
// nlohmann's operator[], which appends nulls to arrays and throws on mismatches.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv {

using Json = nlohmann::json;

// One step of a key path: an object member or an array position.
using PathStep = std::variant<std::string, std::size_t>;
using ConfigPath = std::vector<PathStep>;

// "disks[1].file".
std::string path_text(const ConfigPath& path);

// The value at the path, or nullptr when a step is missing or of another type.
const Json* find_path(const Json& root, const ConfigPath& path);

// Lenient member reads.
std::string text_at(const Json& root, const ConfigPath& path);  // "" unless a text
bool flag_at(const Json& root, const ConfigPath& path);         // JSON true only
std::int64_t integer_at(const Json& root, const ConfigPath& path);
std::vector<std::string> string_list_at(const Json& root, const ConfigPath& path);
// The number of elements of an array member; 0 when it is none.
std::size_t array_size_at(const Json& root, const ConfigPath& path);

// Why an edit could not be applied.
enum class EditFault {
  MissingItem,  // an array position beyond the end: the item is gone, nothing to send
  WrongType,    // a member on the way holds a text, number or the like
};
struct EditRefusal {
  EditFault fault;
  std::string where;  // path_text of the offending step
};

// Index-for-write: missing objects on the way are created, a null becomes an
// object, an array position must exist; the last member is replaced.
std::optional<EditRefusal> write_path(Json& root, const ConfigPath& path, Json value);
// Removes element `index` of the array at `list`.
std::optional<EditRefusal> remove_item(Json& root, const ConfigPath& list, std::size_t index);
// Appends to the array member `key`; a missing member or one of any other type
// (null included) becomes a one-element array.
void push_config_item(Json& config, const std::string& key, Json item);

// One change of the configuration, applied to the stored object at its turn.
struct ConfigEdit {
  enum class Kind { Write, Push, Remove };
  Kind kind = Kind::Write;
  // Write: the members set, in order (the processor topology sets three at once).
  std::vector<std::pair<ConfigPath, Json>> writes;
  // Write: send nothing when every member already holds its value.
  bool unless_equal = false;
  // Push: the array member and the item appended.
  std::string push_key;
  Json item;
  // Remove: the array and the position.
  ConfigPath list;
  std::size_t index = 0;

  static ConfigEdit write(ConfigPath path, Json value);
  static ConfigEdit push(std::string key, Json item);
  static ConfigEdit remove(ConfigPath list, std::size_t index);
};

struct AppliedEdit {
  Json body;
  bool unchanged = false;               // an unless_equal write that changes nothing
  std::optional<std::size_t> pushed_at;  // Push: the new item's position
};

// The edited copy of `config`, or why it cannot be made.
std::variant<AppliedEdit, EditRefusal> apply_edit(const Json& config, const ConfigEdit& edit);

// Two writes of the same members: the later one replaces the earlier.
bool same_members(const ConfigEdit& a, const ConfigEdit& b);
// Whether applying `later` after `earlier` touches a member `earlier` also
// touches (one path inside the other), so their order matters.
bool edits_overlap(const ConfigEdit& earlier, const ConfigEdit& later);
// Whether `edit` names an item of the array a successful `removal` shortened:
// its position was taken before the removal and may now name another item.
bool stale_after_removal(const ConfigEdit& removal, const ConfigEdit& edit);

}  // namespace cv
