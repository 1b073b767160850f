/*
 * Formats one monitor exchange as transcript text, and keeps the sent commands so that they can be
 * stepped through from newest to oldest.
 */
#include "pages/vm_tools/monitor_text.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"
#include "format/text_transforms.hpp"
#include "pages/vm_tools/display_text.hpp"

namespace cv {

std::string monitor_exchange(std::string_view command, std::string_view output) {
  std::string text = "(qemu) ";
  text += command;
  text += '\n';
  text += trim_white_space(output);
  text += '\n';
  return display_text(text);
}

std::string monitor_reply_output(const nlohmann::json& reply) {
  return json_text_or_empty(reply, "output");
}

void CommandHistory::record(std::string command) {
  cursor_ = 0;
  commands_.push_back(std::move(command));
}

std::optional<std::string> CommandHistory::older() {
  if (commands_.empty()) return std::nullopt;
  // The step count stops at the list's size: with two commands, the first call returns index 1,
  // and the second and later calls index 0.
  cursor_ = std::min(cursor_ + 1, commands_.size());
  return commands_[commands_.size() - cursor_];
}

}  // namespace cv
