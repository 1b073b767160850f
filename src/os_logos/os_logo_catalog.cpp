/*
 * Builds the fixed catalogue of operating system logos: names, colours, drawing data and the words
 * by which each system is recognised. Path data comes in as named constants from an included list.
 * Each catalogue row goes through one helper, which fills a logo record and has its compact
 * pattern text split into lists of words. The rows are built by ordinary function calls when the
 * program's static objects are set up, so another static object's constructor should not rely on
 * them being ready.
 */
#include "os_logos/os_logos.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "svg/svg_path.hpp"

namespace cv {
namespace {

// Turns each entry of the included list into a constant named after its key, so an entry with the
// key ubuntu defines k_path_ubuntu. The macro has to exist before the include and is removed right
// after it, so it cannot affect later code. A row below that names a path without an entry in the
// list does not compile.
#define CV_LOGO_PATH(key, data) constexpr std::string_view k_path_##key = data;
#include "os_logos/paths.inc"
#undef CV_LOGO_PATH

// Patterns as one text: patterns separated by spaces, words of a pattern by "+".
std::vector<std::vector<std::string_view>> patterns(std::string_view text) {
  // One inner list per pattern, holding its words: "ubuntumate ubuntu+mate" becomes {ubuntumate}
  // and {ubuntu, mate}. The words are views into the text passed in, not copies, so that text has
  // to outlive the result. The catalogue meets this by passing string literals, which last as long
  // as the program.
  std::vector<std::vector<std::string_view>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    // The last pattern has no space after it, so it runs to the end of the text. For "neon
    // kdeneon" the first round cuts 0 to 4 and the second 5 to 12.
    if (end == std::string_view::npos) end = text.size();
    std::string_view pattern = text.substr(i, end - i);
    std::vector<std::string_view> words;
    std::size_t j = 0;
    // For "pop+os" the first round takes "pop" and moves j to 4; the second finds no further plus,
    // takes "os" and moves j to 7, past the size of 6, which ends the loop. Because j may equal
    // the size, a pattern ending in a plus yields an empty last word. The emptiness test keeps an
    // empty pattern from yielding one empty word.
    while (j <= pattern.size() && !pattern.empty()) {
      std::size_t plus = pattern.find('+', j);
      if (plus == std::string_view::npos) plus = pattern.size();
      words.push_back(pattern.substr(j, plus - j));
      j = plus + 1;
    }
    // Two spaces in a row give an empty pattern, which has no words and is dropped here. An empty
    // text never enters the outer loop, so "disc" and "custom" end up with no patterns at all.
    if (!words.empty()) out.push_back(std::move(words));
    // Steps over the space. After the last pattern this is one past the size, which stops the
    // loop.
    i = end + 1;
  }
  return out;
}

// Fills a record from positional arguments. Key, name, path, tile and colour are all string views
// side by side, as are the two flags at the end, so swapped arguments still compile; check the
// order when adding a row.
OsLogo logo(std::optional<std::string_view> glyph, std::string_view key, std::string_view name, std::string_view path,
            std::string_view tile, std::string_view colour, double stroke, bool light, bool dark,
            std::string_view pats) {
  OsLogo l;
  // Rows with a glyph carry no path data, so their view fields keep whatever OsLogo starts with.
  if (!glyph) {
    // Every path mark is drawn in the same framed 24-unit square.
    l.view_x = 0;
    l.view_y = 0;
    l.view_width = 24;
    l.view_height = 24;
  }
  // Glyph and key are separate on purpose in the data: Puppy Linux has its own key but shares the
  // "linux" glyph.
  l.glyph = glyph;
  l.logo_key = key;
  l.display_name = name;
  l.path_data = path;
  // Colours stay as text, six hex digits without a leading sign, and are not checked here. An
  // empty text means that the row gives no colour.
  l.tile_colour = tile;
  l.logo_colour = colour;
  l.match_patterns = patterns(pats);
  l.stroke_width = stroke;
  // Both flags are taken as given and not worked out from the tile colour, so changing a colour in
  // a row means looking at its flags too.
  l.light_tile = light;
  l.dark_tile = dark;
  return l;
}

}  // namespace

// The array has a fixed size, so a new row also needs a larger kOsLogoCount: too many rows do not
// compile, while too few leave default records at the end. Rows that share words run from narrow
// to broad: "ubuntu+mate" comes before "ubuntu", "fedora+coreos" before "fedora", and
// "suse+enterprise" before plain "suse". A search from the top therefore meets the narrower row
// first, and a new variant belongs above its base system. Rows with an empty tile colour set the
// light flag, and no row sets both flags.
const std::array<OsLogo, kOsLogoCount> OS_LOGOS = {{
    logo("windows", "windows", "Windows", "", "0078D4", "", 0, false, false, "windows win7 win8 win81 win10 win11 win2016 win2019 win2022 win2025 windowsserver w10 w11"),
    logo("macos", "macos", "macOS", "", "5E5CE6", "", 0, false, false, "macos osx opencore tahoe sequoia sonoma ventura monterey bigsur catalina mojave highsierra"),
    logo(std::nullopt, "kubuntu", "Kubuntu", k_path_kubuntu, "0079C1", "FFFFFF", 0, false, false, "kubuntu"),
    logo(std::nullopt, "xubuntu", "Xubuntu", k_path_xubuntu, "0044AA", "FFFFFF", 0, false, false, "xubuntu"),
    logo(std::nullopt, "lubuntu", "Lubuntu", k_path_lubuntu, "0068C8", "FFFFFF", 0, false, false, "lubuntu"),
    logo(std::nullopt, "ubuntumate", "Ubuntu MATE", k_path_ubuntumate, "74904A", "FFFFFF", 0, false, false, "ubuntumate ubuntu+mate"),
    logo(std::nullopt, "ubuntubudgie", "Ubuntu Budgie", k_path_ubuntubudgie, "3D6DA8", "FFFFFF", 0, false, false, "ubuntubudgie ubuntu+budgie"),
    logo(std::nullopt, "kdeneon", "KDE neon", k_path_kdeneon, "319A71", "FFFFFF", 0, false, false, "neon kdeneon"),
    logo(std::nullopt, "popos", "Pop!_OS", k_path_popos, "3A949F", "FFFFFF", 0, false, false, "popos pop+os pop"),
    logo(std::nullopt, "elementary", "elementary OS", k_path_elementary, "4C8DC2", "FFFFFF", 0, false, false, "elementary elementaryos"),
    logo(std::nullopt, "zorin", "Zorin OS", k_path_zorin, "1292D3", "FFFFFF", 0, false, false, "zorin zorinos"),
    logo(std::nullopt, "linuxmint", "Linux Mint", k_path_linuxmint, "699434", "FFFFFF", 0, false, false, "linuxmint mint lmde"),
    logo(std::nullopt, "ubuntu", "Ubuntu", k_path_ubuntu, "E95420", "FFFFFF", 0, false, false, "ubuntu jammy noble focal oracular plucky questing resolute"),
    logo(std::nullopt, "devuan", "Devuan", k_path_devuan, "004489", "FFFFFF", 0, false, false, "devuan"),
    logo(std::nullopt, "mxlinux", "MX Linux", k_path_mxlinux, "2B2B2B", "FFFFFF", 0, false, true, "mx mxlinux"),
    logo(std::nullopt, "deepin", "deepin", k_path_deepin, "007CFF", "FFFFFF", 0, false, false, "deepin"),
    logo(std::nullopt, "raspberrypios", "Raspberry Pi OS", k_path_raspberrypios, "C51A4A", "FFFFFF", 1.8, false, false, "raspios raspbian raspberrypi raspberry rpi"),
    logo(std::nullopt, "kalilinux", "Kali Linux", k_path_kalilinux, "557C94", "FFFFFF", 0, false, false, "kali kalilinux"),
    logo(std::nullopt, "parrotsecurity", "Parrot Security", k_path_parrotsecurity, "", "0E98A1", 0, true, false, "parrot parrotos parrotsec"),
    logo(std::nullopt, "tails", "Tails", k_path_tails, "56347C", "FFFFFF", 0, false, false, "tails"),
    logo(std::nullopt, "debian", "Debian", k_path_debian, "A81D33", "FFFFFF", 0, false, false, "debian bookworm trixie forky bullseye buster"),
    logo(std::nullopt, "nobara", "Nobara", k_path_nobara, "2B2B2B", "FFFFFF", 0, false, true, "nobara"),
    logo(std::nullopt, "bazzite", "Bazzite", k_path_bazzite, "8B5CF6", "FFFFFF", 1.8, false, false, "bazzite"),
    logo(std::nullopt, "fedoracoreos", "Fedora CoreOS", k_path_fedoracoreos, "478FC0", "FFFFFF", 0, false, false, "fcos fedora+coreos fedoracoreos"),
    logo(std::nullopt, "fedora", "Fedora", k_path_fedora, "478FC0", "FFFFFF", 0, false, false, "fedora"),
    logo(std::nullopt, "rockylinux", "Rocky Linux", k_path_rockylinux, "0D9B6C", "FFFFFF", 0, false, false, "rocky rockylinux"),
    logo(std::nullopt, "almalinux", "AlmaLinux", k_path_almalinux, "0F4266", "FFFFFF", 0, false, true, "alma almalinux"),
    logo(std::nullopt, "centos", "CentOS Stream", k_path_centos, "262577", "FFFFFF", 0, false, true, "centos"),
    logo(std::nullopt, "oraclelinux", "Oracle Linux", k_path_oraclelinux, "C74634", "FFFFFF", 1.8, false, false, "oracle oraclelinux ol8 ol9 ol10"),
    logo(std::nullopt, "amazonlinux", "Amazon Linux", k_path_amazonlinux, "232F3E", "FFFFFF", 1.8, false, true, "amzn amazonlinux al2023 al2"),
    logo(std::nullopt, "redhat", "Red Hat Enterprise Linux", k_path_redhat, "EE0000", "FFFFFF", 1.8, false, false, "rhel redhat"),
    logo(std::nullopt, "suse", "SUSE Linux Enterprise", k_path_suse, "0C322C", "FFFFFF", 0, false, true, "sles sled suse+enterprise sle"),
    logo(std::nullopt, "opensuse", "openSUSE", k_path_opensuse, "5C951E", "FFFFFF", 0, false, false, "opensuse tumbleweed leap slowroll suse"),
    logo(std::nullopt, "endeavouros", "EndeavourOS", k_path_endeavouros, "7A7AF5", "FFFFFF", 0, false, false, "endeavouros endeavour"),
    logo(std::nullopt, "garudalinux", "Garuda Linux", k_path_garudalinux, "8839EF", "FFFFFF", 0, false, false, "garuda"),
    logo(std::nullopt, "cachyos", "CachyOS", k_path_cachyos, "009C7D", "FFFFFF", 0, false, false, "cachyos cachy"),
    logo(std::nullopt, "artixlinux", "Artix Linux", k_path_artixlinux, "0F93BC", "FFFFFF", 0, false, false, "artix"),
    logo(std::nullopt, "manjaro", "Manjaro", k_path_manjaro, "2A9983", "FFFFFF", 0, false, false, "manjaro"),
    logo(std::nullopt, "blackarch", "BlackArch", k_path_blackarch, "1E1E1E", "FFFFFF", 1.8, false, true, "blackarch"),
    logo(std::nullopt, "steamos", "SteamOS", k_path_steamos, "178FE6", "FFFFFF", 1.8, false, false, "steamos steamdeck holoiso"),
    logo(std::nullopt, "archlinux", "Arch Linux", k_path_archlinux, "1790CD", "FFFFFF", 0, false, false, "arch archlinux"),
    logo(std::nullopt, "alpinelinux", "Alpine Linux", k_path_alpinelinux, "0D597F", "FFFFFF", 0, false, false, "alpine"),
    logo(std::nullopt, "gentoo", "Gentoo", k_path_gentoo, "54487A", "FFFFFF", 0, false, false, "gentoo install+amd64+minimal"),
    logo(std::nullopt, "nixos", "NixOS", k_path_nixos, "5277C3", "FFFFFF", 0, false, false, "nixos nix"),
    logo(std::nullopt, "voidlinux", "Void Linux", k_path_voidlinux, "478061", "FFFFFF", 0, false, false, "void voidlinux"),
    logo(std::nullopt, "slackware", "Slackware", k_path_slackware, "3A3A6E", "FFFFFF", 0, false, false, "slackware slackware64"),
    logo(std::nullopt, "solus", "Solus", k_path_solus, "4B88D0", "FFFFFF", 0, false, false, "solus"),
    logo(std::nullopt, "qubesos", "Qubes OS", k_path_qubesos, "3874D8", "FFFFFF", 0, false, false, "qubes qubesos"),
    logo(std::nullopt, "asahilinux", "Asahi Linux", k_path_asahilinux, "A61200", "FFFFFF", 0, false, false, "asahi"),
    logo("linux", "puppylinux", "Puppy Linux", "", "", "", 0, true, false, "puppy fossapup bookwormpup"),
    logo(std::nullopt, "proxmox", "Proxmox VE", k_path_proxmox, "D76900", "FFFFFF", 0, false, false, "proxmox pve"),
    logo(std::nullopt, "truenas", "TrueNAS", k_path_truenas, "0092D1", "FFFFFF", 0, false, false, "truenas freenas"),
    logo(std::nullopt, "unraid", "Unraid", k_path_unraid, "EC582B", "FFFFFF", 0, false, false, "unraid"),
    logo(std::nullopt, "homeassistant", "Home Assistant OS", k_path_homeassistant, "1393BD", "FFFFFF", 0, false, false, "haos homeassistant hassos home+assistant"),
    logo(std::nullopt, "openwrt", "OpenWrt", k_path_openwrt, "0094B9", "FFFFFF", 0, false, false, "openwrt"),
    logo(std::nullopt, "opnsense", "OPNsense", k_path_opnsense, "E44A20", "FFFFFF", 0, false, false, "opnsense"),
    logo(std::nullopt, "pfsense", "pfSense", k_path_pfsense, "212121", "FFFFFF", 0, false, true, "pfsense"),
    logo(std::nullopt, "vyos", "VyOS", k_path_vyos, "2A6496", "FFFFFF", 1.8, false, false, "vyos"),
    logo(std::nullopt, "talos", "Talos Linux", k_path_talos, "E06500", "FFFFFF", 0, false, false, "talos"),
    logo(std::nullopt, "flatcar", "Flatcar", k_path_flatcar, "0799A4", "FFFFFF", 1.8, false, false, "flatcar"),
    logo(std::nullopt, "freebsd", "FreeBSD", k_path_freebsd, "AB2B28", "FFFFFF", 0, false, false, "freebsd"),
    logo(std::nullopt, "openbsd", "OpenBSD", k_path_openbsd, "2E3A59", "FFFFFF", 0, false, true, "openbsd"),
    logo(std::nullopt, "netbsd", "NetBSD", k_path_netbsd, "E36110", "FFFFFF", 1.8, false, false, "netbsd"),
    logo(std::nullopt, "ghostbsd", "GhostBSD", k_path_ghostbsd, "3B4A5C", "FFFFFF", 1.8, false, false, "ghostbsd"),
    logo(std::nullopt, "dragonflybsd", "DragonFly BSD", k_path_dragonflybsd, "3A6B9A", "FFFFFF", 1.8, false, false, "dragonfly dragonflybsd dfly"),
    logo(std::nullopt, "midnightbsd", "MidnightBSD", k_path_midnightbsd, "2A1F44", "FFFFFF", 1.8, false, true, "midnightbsd"),
    logo(std::nullopt, "android", "Android", k_path_android, "2B9A5C", "FFFFFF", 0, false, false, "android androidx86 bliss blissos primeos lineage"),
    logo(std::nullopt, "chromeosflex", "ChromeOS Flex", k_path_chromeosflex, "1A73E8", "FFFFFF", 0, false, false, "chromeos chromeosflex cloudready fydeos"),
    logo(std::nullopt, "reactos", "ReactOS", k_path_reactos, "0088CC", "FFFFFF", 0, false, false, "reactos"),
    logo(std::nullopt, "haiku", "Haiku", k_path_haiku, "2B5C9E", "FFFFFF", 1.8, false, false, "haiku"),
    logo(std::nullopt, "freedos", "FreeDOS", k_path_freedos, "3B7A3B", "FFFFFF", 1.8, false, false, "freedos fdos"),
    logo(std::nullopt, "redox", "Redox", k_path_redox, "2B2B2B", "FFFFFF", 1.8, false, true, "redox"),
    logo("linux", "linux", "Linux", "", "", "", 0, true, false, "linux gnu"),
    logo("disc", "disc", "Installer or live ISO", "", "", "", 0, true, false, ""),
    logo("custom", "custom", "Other", "", "", "", 0, true, false, ""),
}};

}  // namespace cv
