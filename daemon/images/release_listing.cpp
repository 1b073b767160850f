/*
 * Finds the newest matching file in a server's HTML folder listing. listing_links pulls the href
 * values out of the page; given those, pick_listing_match resolves each with resolve_link, keeps
 * the usable names that fit the pattern and compares them with version_less. The page is searched
 * as plain text rather than parsed as HTML. No state is kept between calls.
 */
#include "images/release_listing.hpp"

#include <fnmatch.h>

#include "images/file_names.hpp"

namespace cvd {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Case-insensitive search for an ASCII word.
std::size_t find_word(std::string_view text, std::string_view word, std::size_t from) {
  // Only the text is lowered, so word must already be in lower case.
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && lower(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return i;
  }
  return std::string_view::npos;
}

// One pass, so what decoding produces isn't decoded again: "&amp;lt;" becomes "&lt;". Entities not
// in the table stay as they are.
std::string decode_entities(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [name, ch] : kEntities) {
        if (s.substr(i, name.size()) == name) {
          out.push_back(ch);
          i += name.size() - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(s[i]);
  }
  return out;
}
}  // namespace

std::vector<std::string> listing_links(std::string_view html) {
  std::vector<std::string> links;
  std::size_t pos = 0;
  while ((pos = find_word(html, "<a", pos)) != std::string_view::npos) {
    const std::size_t tag_end = html.find('>', pos);
    if (tag_end == std::string_view::npos) break;
    const std::string_view tag = html.substr(pos, tag_end - pos);
    // Set before the checks below, so each continue moves on to the next tag instead of finding
    // this one again.
    pos = tag_end;
    std::size_t at = find_word(tag, "href", 0);
    if (at == std::string_view::npos) continue;
    at += 4;
    while (at < tag.size() && (tag[at] == ' ' || tag[at] == '\t' || tag[at] == '\n' || tag[at] == '\r')) ++at;
    if (at >= tag.size() || tag[at] != '=') continue;
    ++at;
    while (at < tag.size() && (tag[at] == ' ' || tag[at] == '\t' || tag[at] == '\n' || tag[at] == '\r')) ++at;
    if (at >= tag.size()) continue;
    std::string_view value;
    if (tag[at] == '"' || tag[at] == '\'') {
      const std::size_t close = tag.find(tag[at], at + 1);
      if (close == std::string_view::npos) continue;
      value = tag.substr(at + 1, close - at - 1);
    } else {
      const std::size_t end = tag.find_first_of(" \t\r\n", at);
      value = tag.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    }
    std::string link = decode_entities(value);
    if (link.empty() || link.front() == '#' || link.front() == '?') continue;
    links.push_back(std::move(link));
  }
  return links;
}

// Walks both texts together. Digit runs are compared without converting them, so long ones can't
// overflow: with leading zeros gone, the longer run is larger (100 over 99), and runs of equal
// length compare digit by digit. "1.08" and "1.8" tie, with neither less.
bool version_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::string_view na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // At least one text has run out, and the one with less left comes first: "a-1" is less than
  // "a-1.2".
  return a.size() - i < b.size() - j;
}

std::string resolve_link(std::string_view base, std::string_view link) {
  if (link.find("://") != std::string_view::npos) return std::string(link);
  const std::size_t host = base.find("://");
  const std::size_t path = host == std::string_view::npos ? std::string_view::npos : base.find('/', host + 3);
  const std::string_view origin = path == std::string_view::npos ? base : base.substr(0, path);
  // host is the colon's index, so host + 1 characters keep the scheme with its colon.
  if (link.starts_with("//")) return std::string(base.substr(0, host + 1)) + std::string(link);
  if (link.starts_with("/")) return std::string(origin) + std::string(link);
  // The query is cut first, as a slash inside it would mislead rfind. A base path of
  // /iso/index.html?x=1/2 gives the folder /iso/.
  std::string_view folder = base.substr(0, base.find_first_of("?#"));
  // A base that is only a host has no folder to cut back to, so the slash is added.
  if (path == std::string_view::npos) return std::string(folder) + "/" + std::string(link);
  folder = folder.substr(0, folder.rfind('/') + 1);
  std::string_view rel = link;
  while (rel.starts_with("./")) rel.remove_prefix(2);
  return std::string(folder) + std::string(rel);
}

std::optional<ListingMatch> pick_listing_match(std::string_view listing_url, const std::vector<std::string>& links,
                                               std::string_view pattern) {
  const std::string glob(pattern);
  std::optional<ListingMatch> best;
  for (const auto& link : links) {
    std::string url = resolve_link(listing_url, link);
    auto name = url_file_name(url);
    if (!name || !valid_download_name(*name)) continue;
    // With FNM_PERIOD a leading dot must be matched by a literal dot, so * doesn't take in hidden
    // names.
    if (::fnmatch(glob.c_str(), name->c_str(), FNM_PERIOD) != 0) continue;
    // Replaced only by a strictly higher version, so the first of equals stays.
    if (!best || version_less(best->file_name, *name)) best = ListingMatch{std::move(*name), std::move(url)};
  }
  return best;
}

}  // namespace cvd
