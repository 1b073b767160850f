/*
 * Writes and removes the small JSON file that tells the application where a running engine listens
 * and with which token. The pid stored on writing is what removal compares later.
 */
#include "startup/handoff_file.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/json_integer.hpp"

namespace cvd {

cv::Result<cv::Unit, std::string> write_handoff(const std::filesystem::path& file, const std::string& url,
                                                const std::string& token, int pid) {
  const nlohmann::json doc = {{"url", url}, {"token", token}, {"pid", pid}};
  return write_file_atomically(file, doc.dump(), 0600);
}

void remove_handoff_if_ours(const std::filesystem::path& file, int pid) {
  auto text = read_whole_file(file);
  if (!text.ok()) return;
  // With exceptions off, bad JSON parses to a discarded value, which is_object() rejects, so a
  // damaged file is left in place.
  const auto doc = nlohmann::json::parse(text.value(), nullptr, false);
  if (!doc.is_object()) return;
  const nlohmann::json* named = cv::json_member(doc, "pid");
  if (!named || !named->is_number_integer() || cv::json_integer(*named) != pid) return;
  ::unlink(file.c_str());
}

}  // namespace cvd
