#pragma once
// The Monitor tab's transcript entries and its Up-key history. No widgets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {

// "(qemu) {command}\n{output}\n" with the output's surrounding white space
// removed, made fit for GTK.
std::string monitor_exchange(std::string_view command, std::string_view output);

// The reply's "output" when it is a string, else "".
std::string monitor_reply_output(const nlohmann::json& reply);

// Every command sent, oldest first, and how far Up has gone back through them.
class CommandHistory {
 public:
  // A sent command: recorded, and going back starts again from the newest.
  void record(std::string command);
  // One step further back (staying at the oldest); none while nothing was sent.
  std::optional<std::string> older();

  std::size_t size() const { return commands_.size(); }
  std::size_t cursor() const { return cursor_; }

 private:
  std::vector<std::string> commands_;
  std::size_t cursor_ = 0;  // steps back; 0: not going back
};

}  // namespace cv
