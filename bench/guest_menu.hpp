#pragma once
// A small boot CD for the benchmarks that watch a guest's screen: GRUB's menu with two
// entries, white on blue (so a frame showing it is known by its colour), waiting for a
// key. UEFI GRUB, made with grub-mkrescue (bench/setup.sh installs it).

#include <filesystem>
#include <fstream>

#include "../tests/daemon/engine_fixture.hpp"

namespace cvbench {

// The CD's path, or empty when grub-mkrescue failed.
inline std::filesystem::path make_menu_iso(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "iso" / "boot" / "grub");
  std::ofstream(dir / "iso" / "boot" / "grub" / "grub.cfg")
      << "set timeout=-1\nset color_normal=white/blue\nset menu_color_normal=white/blue\n"
         "set menu_color_highlight=blue/white\nclear\nmenuentry \"Install\" { halt }\nmenuentry \"Rescue\" { halt }\n";
  const fs::path iso = dir / "menu.iso";
  if (cvtest::run_quietly({"grub-mkrescue", "-o", iso.string(), (dir / "iso").string()}) != 0) return {};
  return iso;
}

}  // namespace cvbench
