#pragma once
// The view the main window shows.

#include <optional>
#include <string>

namespace cv {

struct Route {
  enum class Kind { Home, Images, Import, Vm, NewVm };

  Kind kind = Kind::Home;
  std::string id;   // Vm: the machine id
  std::string tab;  // Vm: a tab key, optionally followed by "#" and an anchor ("hardware#disks")
  std::optional<std::string> argument;  // NewVm: template id, "image:<path>", "review:<id>" or none

  static Route home() { return {}; }
  static Route images() { return {Kind::Images, {}, {}, {}}; }
  static Route import_page() { return {Kind::Import, {}, {}, {}}; }
  static Route vm(std::string id, std::string tab) { return {Kind::Vm, std::move(id), std::move(tab), {}}; }
  static Route new_vm(std::optional<std::string> argument = std::nullopt) {
    return {Kind::NewVm, {}, {}, std::move(argument)};
  }

  // Same variant; Vm: equal ids and tabs; NewVm: equal optional arguments.
  bool operator==(const Route& other) const;
};

// The sidebar's comparison: machine routes are the same target when their ids
// are equal, whatever their tabs; other routes compare as with ==.
bool same_sidebar_target(const Route& a, const Route& b);

}  // namespace cv
