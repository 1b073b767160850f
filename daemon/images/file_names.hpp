#pragma once
// Names of files the engine writes in its images folder. Every one comes from
// outside (a request, a URL, a server's listing), so each must be a single plain
// path component that stays inside the folder.

#include <optional>
#include <string>
#include <string_view>

namespace cvd {

// Longest download name: "<name>.partial" must still fit a 255-byte component.
constexpr std::size_t kMaxDownloadName = 247;

// 1-247 bytes; not ".", ".." or starting with "."; not ending in ".partial"; no "/", "\", NUL or
// control characters.
bool valid_download_name(std::string_view name);

// The percent-decoded last path segment of an http(s) URL (query and fragment
// dropped); nothing when there is none.
std::optional<std::string> url_file_name(std::string_view url);

// A name found on disk that can be shown and handed back as it is: valid UTF-8
// without control characters. Others are passed over by listings and scans.
bool plain_file_name(std::string_view name);

// Whether `url` is an http:// or https:// address without spaces or control characters.
bool is_http_url(std::string_view url);

}  // namespace cvd
