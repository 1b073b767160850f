/*
 * Describes templates and their nested parts as tables that pair a struct member with a JSON key,
 * then builds the public readers and writers on those tables. A TemplateDef contains form fields,
 * a sizing and help links, and a form field contains options, so each of these structs has a table
 * of its own. Reading one template or a list uses the same generic call with a different type
 * argument. A member added to a struct also needs an entry here to take part in the JSON form.
 */
#include "engine/records/template_def.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

// An explicit specialization has to be declared before any use that would instantiate the general
// template, so the nested structs come before the ones that contain them.
template <>
const RecordDesc<Sizing>& record_desc<Sizing>() {
  // Static storage lets the function hand out a reference that stays valid after it returns. The
  // table is built once, on the first call, and C++ makes that first call safe across threads.
  static const FieldDesc<Sizing> fields[] = {
      required<&Sizing::memory_mib>("memory_mib"),
      required<&Sizing::vcpus>("vcpus"),
      required<&Sizing::disk_gib>("disk_gib"),
  };
  static const RecordDesc<Sizing> desc{"struct Sizing", fields};
  return desc;
}

template <>
const RecordDesc<FieldOption>& record_desc<FieldOption>() {
  static const FieldDesc<FieldOption> fields[] = {
      required<&FieldOption::value>("value"),
      required<&FieldOption::label>("label"),
  };
  static const RecordDesc<FieldOption> desc{"struct FieldOption", fields};
  return desc;
}

template <>
const RecordDesc<HelpLink>& record_desc<HelpLink>() {
  static const FieldDesc<HelpLink> fields[] = {
      required<&HelpLink::label>("label"),
      required<&HelpLink::url>("url"),
  };
  static const RecordDesc<HelpLink> desc{"struct HelpLink", fields};
  return desc;
}

template <>
const RecordDesc<TemplateField>& record_desc<TemplateField>() {
  // The string is the JSON key and the member pointer is the C++ side, so the two names may
  // differ: `default` is a C++ keyword, hence default_value. The member called `required` is a
  // plain optional bool of the form input and has nothing to do with the required<> marker used on
  // the entries above it.
  static const FieldDesc<TemplateField> fields[] = {
      required<&TemplateField::key>("key"),
      required<&TemplateField::label>("label"),
      required<&TemplateField::kind>("kind"),
      optional_field<&TemplateField::required>("required"),
      optional_field<&TemplateField::options>("options"),
      optional_field<&TemplateField::help>("help"),
      optional_field<&TemplateField::placeholder>("placeholder"),
      optional_field<&TemplateField::advanced>("advanced"),
      optional_field<&TemplateField::default_value>("default"),
      optional_field<&TemplateField::accept>("accept"),
  };
  static const RecordDesc<TemplateField> desc{"struct TemplateField", fields};
  return desc;
}

template <>
const RecordDesc<TemplateDef>& record_desc<TemplateDef>() {
  // `description` and `fields` are marked defaulted because their members are plain values with no
  // absent state; the optional_field entries belong to std::optional members, which can tell
  // absent from empty.
  static const FieldDesc<TemplateDef> fields[] = {
      required<&TemplateDef::id>("id"),
      required<&TemplateDef::label>("label"),
      defaulted<&TemplateDef::description>("description"),
      optional_field<&TemplateDef::os_family>("os_family"),
      defaulted<&TemplateDef::fields>("fields"),
      required<&TemplateDef::defaults>("defaults"),
      optional_field<&TemplateDef::help_links>("help_links"),
      optional_field<&TemplateDef::notes_md>("notes_md"),
  };
  static const RecordDesc<TemplateDef> desc{"struct TemplateDef", fields};
  return desc;
}

}  // namespace cv::records

namespace cv {

using records::read_text;

ReadResult<TemplateDef> template_def_from_text(std::string_view text) { return read_text<TemplateDef>(text); }
// Takes the parsed value over and moves it on, which spares a deep copy when the caller passes a
// temporary or a moved value.
ReadResult<TemplateDef> template_def_from_value(nlohmann::json value) {
  return records::read_value<TemplateDef>(std::move(value));
}
ReadResult<std::vector<TemplateDef>> template_defs_from_text(std::string_view text) {
  return read_text<std::vector<TemplateDef>>(text);
}

// These overloads sit in the same namespace as the structs so that nlohmann::json finds them by
// argument-dependent lookup, as in `nlohmann::json j = sizing;`.
void to_json(nlohmann::json& out, const Sizing& sizing) { out = records::write_record(sizing); }
void to_json(nlohmann::json& out, const FieldOption& option) { out = records::write_record(option); }
void to_json(nlohmann::json& out, const HelpLink& link) { out = records::write_record(link); }
void to_json(nlohmann::json& out, const TemplateField& field) { out = records::write_record(field); }
void to_json(nlohmann::json& out, const TemplateDef& def) { out = records::write_record(def); }
std::string to_json_text(const TemplateDef& def) { return compact_json(records::write_record(def)); }

}  // namespace cv
