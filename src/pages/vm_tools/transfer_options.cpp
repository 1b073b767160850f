/*
 * Turns the engine's transfer reply into the export dialog's format choices and size text, and the
 * user's picks back into a request body.
 */
#include "pages/vm_tools/transfer_options.hpp"

#include "engine/records/json_members.hpp"
#include "format/sizes.hpp"
#include "pages/vm_tools/display_text.hpp"

namespace cv {

std::vector<FormatChoice> format_choices(const nlohmann::json& reply) {
  std::vector<FormatChoice> choices;
  for (const auto& f : json_array_member(reply, "formats")) {
    // The id is kept as it came, for the request; only the label goes through display_text.
    std::string id = json_text_or_empty(f, "id");
    std::string label = display_text(id + ": " + json_text_or_empty(f, "about"));
    choices.push_back({std::move(id), std::move(label)});
  }
  return choices;
}

std::string export_size_text(const nlohmann::json& reply) {
  return "About " + format_bytes(json_integer_member(reply, "disk_bytes")) + " of disks to write.";
}

nlohmann::json export_body(const std::string& dir, const std::vector<FormatChoice>& choices, unsigned selected,
                           bool compress) {
  // With two choices, 1 gives the second one's value; 2, or GTK's "nothing selected" position (the
  // largest unsigned), gives "".
  const std::string format = selected < choices.size() ? choices[selected].value : std::string();
  return {{"dir", dir}, {"format", format}, {"compress", compress}};
}

std::string clone_name_for(const std::string& name) { return name + " (copy)"; }

}  // namespace cv
