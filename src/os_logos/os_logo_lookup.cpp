/*
 * Turns free-form operating-system text into an entry of the OS_LOGOS catalogue. The text is
 * trimmed and lower-cased, compared with the catalogue keys, then cut into words that are tested
 * against the entries' patterns. The template id can overrule the text or supply the fallback, so
 * find_os_logo yields an entry where match_os_logo may give null. File names get their own
 * preparation, and the result is meant to be passed back in as the text.
 */
#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "os_logos/os_logos.hpp"

namespace cv {
namespace {

// Called with fixed keys, so the catalogue must hold "macos", "windows", "linux" and "custom";
// without the one asked for, the program ends here.
const OsLogo& by_key(std::string_view key) {
  for (const OsLogo& l : OS_LOGOS)
    if (l.logo_key == key) return l;
  std::fprintf(stderr, "catalogue key\n");
  std::abort();
}

std::string normalise(std::string_view key) {
  // Unicode white space trimmed, full Unicode lower-case mapping.
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) {
    // The repaired copy is valid UTF-8, so the call below goes just one level deeper.
    gchar* valid = g_utf8_make_valid(key.data(), static_cast<gssize>(key.size()));
    std::string copy = valid;
    g_free(valid);
    return normalise(copy);
  }
  const char* begin = key.data();
  const char* end = key.data() + key.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // Steps back a whole character, not a byte. Text made of white space alone has begin == end by
    // now and gives an empty string.
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !g_unichar_isspace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  gchar* lower = g_utf8_strdown(begin, end - begin);
  std::string out = lower;
  g_free(lower);
  return out;
}

// The words are views into `key`, so its text must outlive them. Bytes other than ASCII letters
// and digits separate: "ubuntu-24.04" gives "ubuntu", "24" and "04".
std::vector<std::string_view> words_of(std::string_view key) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  while (i < key.size()) {
    while (i < key.size() && !is_word(key[i])) ++i;
    std::size_t start = i;
    while (i < key.size() && is_word(key[i])) ++i;
    if (i > start) words.push_back(key.substr(start, i - start));
  }
  return words;
}

// Word order is ignored, and one word may satisfy several pattern words. A trailing star asks for
// a prefix: "win*" accepts "win" and "windows", but not "darwin". An empty pattern matches
// everything.
bool pattern_matches(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& words) {
  for (std::string_view p : pattern) {
    bool found = false;
    for (std::string_view w : words) {
      if (!p.empty() && p.back() == '*') {
        std::string_view prefix = p.substr(0, p.size() - 1);
        if (w.size() >= prefix.size() && w.substr(0, prefix.size()) == prefix) found = true;
      } else if (w == p) {
        found = true;
      }
      if (found) break;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

const OsLogo* match_os_logo(std::string_view key) {
  std::string norm = normalise(key);
  for (const OsLogo& l : OS_LOGOS)
    if (l.logo_key == norm) return &l;
  std::vector<std::string_view> words = words_of(norm);
  // The first entry with a matching pattern wins, so catalogue order decides between overlapping
  // patterns. Exact keys were tried over the whole catalogue before this.
  for (const OsLogo& l : OS_LOGOS)
    for (const auto& pattern : l.match_patterns)
      if (pattern_matches(pattern, words)) return &l;
  return nullptr;
}

const OsLogo& find_os_logo(std::string_view key, std::string_view template_id) {
  if (template_id == "macos" || template_id == "macos-vz") return by_key("macos");
  if (template_id == "windows") return by_key("windows");
  if (const OsLogo* matched = match_os_logo(key)) return *matched;
  if (template_id == "linux-cloud") return by_key("linux");
  return by_key("custom");
}

std::string logo_key_for_file_name(std::string_view name) {
  std::string text = normalise(name);
  // The architecture in a file name says nothing about the operating system.
  for (std::string_view arch : {std::string_view("aarch64"), std::string_view("arm64")})
    for (std::size_t at = text.find(arch); at != std::string::npos; at = text.find(arch, at)) text.erase(at, arch.size());
  // "darwin" contains "win", hence the second test.
  const bool windows = text.find("win") != std::string::npos && text.find("darwin") == std::string::npos;
  return windows ? std::string("windows") : text;
}

}  // namespace cv
