#pragma once
// Releases named by version: a server's folder listing is read for its links, the
// links whose file name matches a catalogue entry's pattern are kept, and the
// highest version wins.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvd {

// The href targets of a folder listing's <a> elements, in page order, with
// &amp;-style entities decoded. Fragment-only and query-only links are left out.
std::vector<std::string> listing_links(std::string_view html);

// Natural version order: runs of digits compare as numbers ("12.10" after "12.9"),
// everything else byte-wise.
bool version_less(std::string_view a, std::string_view b);

struct ListingMatch {
  std::string file_name;  // the link's percent-decoded last segment
  std::string url;        // the link resolved against the listing's URL
};

// Among the links whose file name matches the glob `pattern` (and is a usable
// download name), the one with the highest version; nothing when none match.
std::optional<ListingMatch> pick_listing_match(std::string_view listing_url, const std::vector<std::string>& links,
                                               std::string_view pattern);

// `link` resolved against `base` (an http(s) URL): absolute links kept, "/x" on
// the same origin, anything else relative to base's folder.
std::string resolve_link(std::string_view base, std::string_view link);

}  // namespace cvd
