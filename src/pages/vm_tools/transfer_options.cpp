#include "pages/vm_tools/transfer_options.hpp"

#include "format/sizes.hpp"
#include "pages/machines/host_facts.hpp"
#include "pages/vm_tools/display_text.hpp"
#include "pages/vm_tools/json_members.hpp"

namespace cv {

std::vector<FormatChoice> format_choices(const nlohmann::json& reply) {
  std::vector<FormatChoice> choices;
  const nlohmann::json* formats = json_member(reply, "formats");
  if (!formats || !formats->is_array()) return choices;
  for (const auto& f : *formats) {
    std::string id = json_text_member(f, "id");
    std::string label = display_text(id + ": " + json_text_member(f, "about"));
    choices.push_back({std::move(id), std::move(label)});
  }
  return choices;
}

std::string export_size_text(const nlohmann::json& reply) {
  // host_number reads any object's number member, fraction dropped, saturating.
  return "About " + format_bytes(host_number(reply, "disk_bytes")) + " of disks to write.";
}

nlohmann::json export_body(const std::string& dir, const std::vector<FormatChoice>& choices, unsigned selected,
                           bool compress) {
  const std::string format = selected < choices.size() ? choices[selected].value : std::string();
  return {{"dir", dir}, {"format", format}, {"compress", compress}};
}

std::string clone_name_for(const std::string& name) { return name + " (copy)"; }

}  // namespace cv
