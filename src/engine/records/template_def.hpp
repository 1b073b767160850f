/*
 * Plain value types that own all their data, so a copied template shares nothing with its source.
 * TemplateDef is the root: it holds the form inputs, the default sizes and the links, and an input
 * may hold its list of choices. Equality goes member by member through the whole tree.
 */
#pragma once
// Engine templates for new machines (GET api/templates): sizes, form inputs
// with their choices, and help links.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/optional_json.hpp"
#include "engine/records/read_error.hpp"

namespace cv {

// The members carry different units: 4 GiB of memory is memory_mib 4096, while a 4 GiB disk is
// disk_gib 4. Nothing in the struct limits the range, so zero and negative numbers can be stored.
struct Sizing {
  std::int64_t memory_mib = 0;
  std::int64_t vcpus = 0;
  std::int64_t disk_gib = 0;

  bool operator==(const Sizing&) const = default;
};

struct FieldOption {
  std::string value;
  std::string label;

  bool operator==(const FieldOption&) const = default;
};

struct HelpLink {
  std::string label;
  std::string url;

  bool operator==(const HelpLink&) const = default;
};

struct TemplateField {
  std::string key;
  std::string label;
  std::string kind;  // "file", "select", "toggle", "sshkeys", "password", "textarea", "number" or text
  std::optional<bool> required;
  // An absent list and an empty one are different values and compare unequal.
  std::optional<std::vector<FieldOption>> options;
  std::optional<std::string> help;
  std::optional<std::string> placeholder;
  std::optional<bool> advanced;
  OptionalJson default_value;  // JSON key "default"; never holds null
  std::optional<std::vector<std::string>> accept;

  bool operator==(const TemplateField&) const = default;
};

struct TemplateDef {
  std::string id;
  std::string label;
  std::string description;
  std::optional<std::string> os_family;
  // Order counts in comparison: the same inputs in another order make a different template.
  std::vector<TemplateField> fields;
  Sizing defaults;
  std::optional<std::vector<HelpLink>> help_links;
  std::optional<std::string> notes_md;

  bool operator==(const TemplateDef&) const = default;
};

ReadResult<TemplateDef> template_def_from_text(std::string_view text);
ReadResult<TemplateDef> template_def_from_value(nlohmann::json value);
ReadResult<std::vector<TemplateDef>> template_defs_from_text(std::string_view text);  // GET api/templates

void to_json(nlohmann::json& out, const Sizing& sizing);
void to_json(nlohmann::json& out, const FieldOption& option);
void to_json(nlohmann::json& out, const HelpLink& link);
void to_json(nlohmann::json& out, const TemplateField& field);
void to_json(nlohmann::json& out, const TemplateDef& def);
std::string to_json_text(const TemplateDef& def);

}  // namespace cv
