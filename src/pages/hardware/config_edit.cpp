/*
 * Resolves key paths inside a JSON configuration and applies edits to a copy of it, so a refusal
 * halfway leaves the caller's object as it was. Reads go through find_path, which gives nullptr at
 * the first step that doesn't fit, and the typed readers hand that result to the json_as helpers.
 * apply_edit copies the configuration, chooses write_path, push_config_item or remove_item by the
 * edit's kind, and returns the edited copy or a refusal with the offending path. The predicates at
 * the end compare edits by the paths they touch and need no configuration, so edits still waiting
 * can be compared too.
 */
#include "pages/hardware/config_edit.hpp"

#include "engine/records/json_members.hpp"

namespace cv {

namespace {

// A dot goes only before a key that follows other text, so {"disks", 1, "file"} grows as "disks",
// "disks[1]", "disks[1].file", and a leading position gives "[0]" without a dot.
void append_step(std::string& out, const PathStep& step) {
  if (const auto* key = std::get_if<std::string>(&step)) {
    if (!out.empty()) out += '.';
    out += *key;
  } else {
    out += '[' + std::to_string(std::get<std::size_t>(step)) + ']';
  }
}

// Refusals pass i to name the container that has the wrong type, and i + 1 to include the step
// that is missing. Zero steps give an empty text, which stands for the root.
std::string prefix_text(const ConfigPath& path, std::size_t steps) {
  std::string out;
  for (std::size_t i = 0; i < steps && i < path.size(); ++i) append_step(out, path[i]);
  return out;
}

// The step on `node`, which must hold the next step's container, or nullptr.
const Json* step_into(const Json& node, const PathStep& step) {
  if (const auto* key = std::get_if<std::string>(&step)) return json_member(node, *key);
  const std::size_t index = std::get<std::size_t>(step);
  // at() throws on a non-array or a position past the end, so both are ruled out first.
  if (!node.is_array() || index >= node.size()) return nullptr;
  return &node.at(index);
}

// Walks `steps` steps of the path for writing, creating objects on the way.
// Returns the node the next step applies to, or the refusal.
std::variant<Json*, EditRefusal> walk_for_write(Json& root, const ConfigPath& path, std::size_t steps) {
  // The walk only descends. A refusal can come after members were already created on the way, so
  // the caller must be ready to discard `root`.
  Json* node = &root;
  for (std::size_t i = 0; i < steps; ++i) {
    const PathStep& step = path[i];
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (node->is_null()) *node = Json::object();
      if (!node->is_object()) return EditRefusal{EditFault::WrongType, prefix_text(path, i)};
      auto it = node->find(*key);
      // The new member starts as null because its type depends on the step after it: a key turns
      // it into an object, a position is refused as missing.
      if (it == node->end()) it = node->emplace(*key, Json(nullptr)).first;
      node = &*it;
    } else {
      const std::size_t index = std::get<std::size_t>(step);
      // A null has no items, so a position in it counts as missing rather than as a wrong type.
      if (node->is_null()) return EditRefusal{EditFault::MissingItem, prefix_text(path, i + 1)};
      if (!node->is_array()) return EditRefusal{EditFault::WrongType, prefix_text(path, i)};
      if (index >= node->size()) return EditRefusal{EditFault::MissingItem, prefix_text(path, i + 1)};
      node = &node->at(index);
    }
  }
  return node;
}

// `inner` lies inside `outer` or is it.
bool path_within(const ConfigPath& inner, const ConfigPath& outer) {
  // `outer` must be a prefix of `inner`. A key and a position never compare equal, so "1" and 1
  // differ, and an empty `outer` contains every path.
  if (inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

// Writing {"cpu"} overlaps {"cpu", "cores"} in either order, while {"cpu", "cores"} and {"cpu",
// "threads"} are independent.
bool paths_overlap(const ConfigPath& a, const ConfigPath& b) { return path_within(a, b) || path_within(b, a); }

// The members an edit reads or changes, as paths.
std::vector<ConfigPath> touched(const ConfigEdit& edit) {
  std::vector<ConfigPath> out;
  switch (edit.kind) {
    case ConfigEdit::Kind::Write:
      for (const auto& w : edit.writes) out.push_back(w.first);
      break;
    case ConfigEdit::Kind::Push:
      out.push_back(ConfigPath{edit.push_key});
      break;
    case ConfigEdit::Kind::Remove:
      // The whole list, not just the item, because a removal moves the items behind it.
      out.push_back(edit.list);
      break;
  }
  return out;
}

}  // namespace

std::string path_text(const ConfigPath& path) { return prefix_text(path, path.size()); }

const Json* find_path(const Json& root, const ConfigPath& path) {
  const Json* node = &root;
  for (const auto& step : path) {
    node = step_into(*node, step);
    if (!node) return nullptr;
  }
  return node;
}

std::string text_at(const Json& root, const ConfigPath& path) {
  return json_as_text(find_path(root, path)).value_or(std::string());
}

bool flag_at(const Json& root, const ConfigPath& path) { return json_as_bool(find_path(root, path)).value_or(false); }

std::int64_t integer_at(const Json& root, const ConfigPath& path) { return json_as_integer(find_path(root, path)); }

std::vector<std::string> string_list_at(const Json& root, const ConfigPath& path) {
  return json_as_text_items(find_path(root, path));
}

std::size_t array_size_at(const Json& root, const ConfigPath& path) { return json_as_array(find_path(root, path)).size(); }

std::optional<EditRefusal> write_path(Json& root, const ConfigPath& path, Json value) {
  if (path.empty()) {
    root = std::move(value);
    return std::nullopt;
  }
  // Stops one step short: the last step names what is replaced, so it is handled here against its
  // parent.
  auto walked = walk_for_write(root, path, path.size() - 1);
  if (auto* refusal = std::get_if<EditRefusal>(&walked)) return *refusal;
  Json& parent = *std::get<Json*>(walked);
  const PathStep& last = path.back();
  if (const auto* key = std::get_if<std::string>(&last)) {
    // The parent is null when the walk has just created it: writing {"cpu", "cores"} to {} first
    // makes "cpu" null, then an object here.
    if (parent.is_null()) parent = Json::object();
    if (!parent.is_object()) return EditRefusal{EditFault::WrongType, prefix_text(path, path.size() - 1)};
    auto it = parent.find(*key);
    if (it == parent.end()) {
      // emplace leaves an existing member alone, so replacing one needs the assignment in the
      // other branch.
      parent.emplace(*key, std::move(value));
    } else {
      *it = std::move(value);
    }
    return std::nullopt;
  }
  const std::size_t index = std::get<std::size_t>(last);
  if (parent.is_null()) return EditRefusal{EditFault::MissingItem, path_text(path)};
  if (!parent.is_array()) return EditRefusal{EditFault::WrongType, prefix_text(path, path.size() - 1)};
  // A write can't lengthen an array: with two items, position 2 is refused.
  if (index >= parent.size()) return EditRefusal{EditFault::MissingItem, path_text(path)};
  parent.at(index) = std::move(value);
  return std::nullopt;
}

std::optional<EditRefusal> remove_item(Json& root, const ConfigPath& list, std::size_t index) {
  ConfigPath item_path = list;
  item_path.emplace_back(index);
  // Walked without writing: a removal never adds a member on the way.
  const Json* node = &root;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bool key_step = std::holds_alternative<std::string>(list[i]);
    if (node->is_null()) return EditRefusal{EditFault::MissingItem, path_text(item_path)};
    if (key_step ? !node->is_object() : !node->is_array()) return EditRefusal{EditFault::WrongType, prefix_text(list, i)};
    node = step_into(*node, list[i]);
    if (!node) return EditRefusal{EditFault::MissingItem, path_text(item_path)};
  }
  if (node->is_null()) return EditRefusal{EditFault::MissingItem, path_text(item_path)};
  if (!node->is_array()) return EditRefusal{EditFault::WrongType, path_text(list)};
  if (index >= node->size()) return EditRefusal{EditFault::MissingItem, path_text(item_path)};
  // The loop above has checked every step, so this walk creates nothing and holds a node; on a
  // refusal std::get would throw.
  Json& array = *std::get<Json*>(walk_for_write(root, list, list.size()));
  array.erase(index);
  return std::nullopt;
}

void push_config_item(Json& config, const std::string& key, Json item) {
  // Whatever a non-object held is lost here, so apply_edit refuses anything but an object or null
  // before calling.
  if (!config.is_object()) config = Json::object();
  auto it = config.find(key);
  if (it != config.end() && it->is_array()) {
    it->push_back(std::move(item));
    return;
  }
  Json array = Json::array();
  array.push_back(std::move(item));
  if (it == config.end()) {
    config.emplace(key, std::move(array));
  } else {
    *it = std::move(array);
  }
}

ConfigEdit ConfigEdit::write(ConfigPath path, Json value) {
  ConfigEdit e;
  e.kind = Kind::Write;
  e.writes.emplace_back(std::move(path), std::move(value));
  return e;
}

ConfigEdit ConfigEdit::push(std::string key, Json item) {
  ConfigEdit e;
  e.kind = Kind::Push;
  e.push_key = std::move(key);
  e.item = std::move(item);
  return e;
}

ConfigEdit ConfigEdit::remove(ConfigPath list, std::size_t index) {
  ConfigEdit e;
  e.kind = Kind::Remove;
  e.list = std::move(list);
  e.index = index;
  return e;
}

std::variant<AppliedEdit, EditRefusal> apply_edit(const Json& config, const ConfigEdit& edit) {
  AppliedEdit out;
  out.body = config;
  switch (edit.kind) {
    case ConfigEdit::Kind::Write: {
      // Compared with the original before anything is written. A missing member counts as
      // different, even when the value to write is null.
      bool all_equal = true;
      for (const auto& [path, value] : edit.writes) {
        const Json* current = find_path(config, path);
        if (!current || *current != value) all_equal = false;
      }
      if (edit.unless_equal && all_equal) {
        out.unchanged = true;
        return out;
      }
      // Writes build on each other in the same copy, so a later one wins on the same path. One
      // refusal drops them all.
      for (const auto& [path, value] : edit.writes) {
        if (auto refusal = write_path(out.body, path, value)) return *refusal;
      }
      return out;
    }
    case ConfigEdit::Kind::Push: {
      if (!out.body.is_null() && !out.body.is_object()) return EditRefusal{EditFault::WrongType, ""};
      push_config_item(out.body, edit.push_key, edit.item);
      // The member is an array with at least the new item by now, so the subtraction can't wrap:
      // two items before the push give position 2.
      out.pushed_at = out.body.at(edit.push_key).size() - 1;
      return out;
    }
    case ConfigEdit::Kind::Remove:
      if (auto refusal = remove_item(out.body, edit.list, edit.index)) return *refusal;
      return out;
  }
  return out;
}

// Only the paths count, in order; the values are ignored, and the same paths in another order are
// not the same members.
bool same_members(const ConfigEdit& a, const ConfigEdit& b) {
  if (a.kind != ConfigEdit::Kind::Write || b.kind != ConfigEdit::Kind::Write) return false;
  if (a.writes.size() != b.writes.size()) return false;
  for (std::size_t i = 0; i < a.writes.size(); ++i) {
    if (a.writes[i].first != b.writes[i].first) return false;
  }
  return true;
}

bool edits_overlap(const ConfigEdit& earlier, const ConfigEdit& later) {
  for (const auto& a : touched(earlier)) {
    for (const auto& b : touched(later)) {
      if (paths_overlap(a, b)) return true;
    }
  }
  return false;
}

// The removed position isn't consulted, so edits of items before it count as well. After a removal
// from {"disks"}, a write to {"disks", 1, "file"} is stale, but a write of {"disks"} itself or a
// push onto it is not, since neither relies on a position.
bool stale_after_removal(const ConfigEdit& removal, const ConfigEdit& edit) {
  if (removal.kind != ConfigEdit::Kind::Remove) return false;
  for (const auto& path : touched(edit)) {
    if (edit.kind == ConfigEdit::Kind::Remove && path == removal.list) return true;
    // A path through one of the list's items: the list's steps, then a position.
    if (path.size() > removal.list.size() && path_within(path, removal.list) &&
        std::holds_alternative<std::size_t>(path[removal.list.size()])) {
      return true;
    }
  }
  return false;
}

}  // namespace cv
