#pragma once
// The Hardware tab's value rules: what a committed text stands for, the texts
// derived from a few numbers, and the small text helpers the sections share.
// Pure: no widgets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv {

using Json = nlohmann::json;

// An optional "+" or "-" and one or more decimal digits, within signed 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// A boot order entry: "" -> null, a whole number limited to 0..99; none when
// the text is not a whole number.
std::optional<Json> boot_index_value(std::string_view trimmed);
// A host port entry: "" -> 0 (picked at each start), 1..65535 as it is; none otherwise.
std::optional<std::int64_t> host_port_value(std::string_view trimmed);

// The items of a comma-separated text, each trimmed, empty ones dropped.
std::vector<std::string> parse_comma_list(std::string_view text);

// "" or six groups of two hexadecimal digits joined by ":" (17 bytes).
bool is_mac_address(std::string_view text);
// "52:54:00:" and the three low bytes of `random`, lowest first, in lower case.
std::string random_mac_text(std::uint32_t random);

// A text area's lines cleaned into a list: split at line feeds (a carriage
// return before one goes with it), each trimmed, empty lines dropped.
std::vector<std::string> clean_string_list(std::string_view text);
// The items joined with `separator`.
std::string join_texts(const std::vector<std::string>& items, std::string_view separator);
// The lines joined with "\n": how a list is shown and compared.
inline std::string join_lines(const std::vector<std::string>& lines) { return join_texts(lines, "\n"); }

// The part of a path after its last "/" or "\".
std::string file_name_of(std::string_view path);

// Sockets × cores × threads, each raised to 1, saturating at the signed range.
std::int64_t vcpu_count(std::int64_t sockets, std::int64_t cores, std::int64_t threads);
// "{n} vCPU" for exactly one, else "{n} vCPUs".
std::string vcpu_text(std::int64_t count);

// The Memory row's subtitle for a guest size on a host (both in MiB; a host of
// 0 or less is unknown).
std::string memory_subtitle(std::int64_t host_mib, std::int64_t guest_mib);
// Round half away from zero of 100 × part ÷ whole, saturating.
std::int64_t percent_of(std::int64_t part, std::int64_t whole);

}  // namespace cv
