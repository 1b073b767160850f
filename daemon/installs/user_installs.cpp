/*
 * Checks the QEMU builds a user adds and hands out their ids. The list check lets entries that
 * match a stored one through and sends the rest to the path check, which looks at the program on
 * disk. The caller obtains the starting counter from last_user_install_id, passes it in by
 * reference and stores the advanced value with the returned list. Nothing here writes settings, so
 * a refused list leaves them as they were.
 */
#include "installs/user_installs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/body_path.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/json_integer.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;

// n of "user-<n>", or nothing for any other id.
std::optional<std::int64_t> user_number(const std::string& id) {
  const std::string prefix = "user-";
  // At most 12 digits are accepted, so stoll below can't overflow. "user-7" gives 7, while "user-"
  // and "user-7a" give nothing.
  if (id.rfind(prefix, 0) != 0 || id.size() == prefix.size() || id.size() > prefix.size() + 12) return std::nullopt;
  const std::string digits = id.substr(prefix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(digits);
}
}  // namespace

std::optional<std::string> user_install_path_problem(const std::string& sent, std::string* expanded) {
  const auto path = body_path(sent);
  if (!path) return std::string("Choose the qemu-system program by its full path.");
  const std::string name = std::filesystem::path(*path).filename().string();
  // The bare prefix is refused too: qemu-system-x86_64 passes, qemu-system- doesn't.
  if (name.rfind("qemu-system-", 0) != 0 || name.size() == std::string("qemu-system-").size()) {
    return std::string("That isn't a QEMU system emulator: its name must start with qemu-system-.");
  }
  struct stat st{};
  // stat follows links, so a link to a program is accepted. The regular-file test keeps out
  // folders, which would pass the X_OK test below when they can be searched.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "There's no program at " + *path + ".";
  if (::access(path->c_str(), X_OK) != 0) return *path + " isn't executable.";
  if (expanded) *expanded = *path;
  return std::nullopt;
}

std::int64_t last_user_install_id(const json& settings) {
  // Takes the larger of the counter and the ids in use: a counter of 5 beside a stored user-7
  // gives 7. A missing or negative counter counts as 0.
  std::int64_t last = 0;
  if (const json* stored = cv::json_member(settings, kLastUserInstallKey); stored && stored->is_number_integer())
    last = std::max<std::int64_t>(0, cv::json_integer(*stored));
  for (const auto& e : cv::json_array_member(settings, "installs"))
    if (const auto n = user_number(cv::json_text_or_empty(e, "id"))) last = std::max(last, *n);
  return last;
}

cv::Result<json, InstallListProblem> checked_user_installs(const json& sent, const json& stored, std::int64_t& last_id) {
  if (!sent.is_array()) return cv::make_error(InstallListProblem{"installs must be a list."});
  if (sent.size() > kMaxUserInstalls) {
    return cv::make_error(InstallListProblem{"Corrivan keeps at most " + std::to_string(kMaxUserInstalls) +
                                             " added QEMU builds."});
  }
  // Id and path are matched as a pair, so a known id sent with a different path is checked like a
  // new build.
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& e : cv::json_as_array(&stored))
    if (e.is_object()) known.emplace(cv::json_text_or_empty(e, "id"), cv::json_text_or_empty(e, "path"));
  json out = json::array();
  std::set<std::string> ids;
  for (const auto& e : sent) {
    const auto sent_path = cv::json_text(e, "path");
    if (!sent_path) return cv::make_error(InstallListProblem{"Each added QEMU needs a path."});
    const std::string id = cv::json_text_or_empty(e, "id");
    const std::string& path = *sent_path;
    json entry = {{"path", path}};
    // `ids` catches an entry sent twice: the first user-3 keeps its id, and the copy is checked
    // and numbered afresh, as user-6 if `last_id` was 5.
    if (!cv::json_member(e, "id") || known.count({id, path}) == 0 || ids.count(id)) {
      // Never checked before: the engine will run it, so it must look like QEMU.
      std::string expanded;
      if (auto problem = user_install_path_problem(path, &expanded)) {
        return cv::make_error(InstallListProblem{std::move(*problem)});
      }
      // The expanded form is stored, so the path that was checked is the path kept.
      entry["path"] = expanded;
      entry["id"] = "user-" + std::to_string(++last_id);
    } else {
      entry["id"] = id;
    }
    if (const auto label = cv::json_filled_text(e, "label")) entry["label"] = *label;
    ids.insert(entry["id"].get<std::string>());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace cvd
