/*
 * Turns the text a user commits into a stored value or a refusal, and turns numbers back into
 * display text. Number entries go through one strict integer parser, and each caller then applies
 * its own range and its own meaning for empty text. Comma lists and line lists share one splitter
 * and differ only in the separator. Nothing here keeps state, so the functions can be called in
 * any order.
 */
#include "pages/hardware/hardware_rules.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/records/json_integer.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"

namespace cv {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Refuses empty text and a lone sign, which the digit loop would otherwise turn into 0.
  if (pos == text.size()) return std::nullopt;
  // Accumulated as a negative number, whose range is the larger one.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The division truncates
    // towards zero, so after -922337203685477580 a final 8 still fits and gives the minimum, while
    // a 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<Json> boot_index_value(std::string_view trimmed) {
  if (trimmed.empty()) return Json(nullptr);
  auto n = parse_whole_number(trimmed);
  if (!n) return std::nullopt;
  // Out-of-range numbers are moved to the nearest limit, not refused: 150 becomes 99 and -3
  // becomes 0.
  return Json(*n < 0 ? 0 : *n > 99 ? 99 : *n);
}

std::optional<std::int64_t> host_port_value(std::string_view trimmed) {
  if (trimmed.empty()) return 0;
  auto n = parse_whole_number(trimmed);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return *n;
}

namespace {

// The pieces between separators, trimmed of white space, empty ones dropped.
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A trailing separator leaves start equal to the size, giving one last empty piece that is
  // dropped; start then passes the size and ends the loop. "a, ,b," gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = trim_white_space(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> parse_comma_list(std::string_view text) { return split_trimmed(text, ','); }

bool is_mac_address(std::string_view text) {
  if (text.empty()) return true;
  // Bytes, not characters: a multi-byte character can never stand in a group.
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Colons belong at positions 2, 5, 8, 11 and 14.
    const bool colon_place = i % 3 == 2;
    if (colon_place ? text[i] != ':' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::string random_mac_text(std::uint32_t random) {
  char buf[32];
  // The top byte of the number is unused: 0x00030201 gives 52:54:00:01:02:03.
  std::snprintf(buf, sizeof buf, "52:54:00:%02x:%02x:%02x", random & 0xffu, (random >> 8) & 0xffu,
                (random >> 16) & 0xffu);
  return buf;
}

// A carriage return is white space, so a "\r\n" line loses it with the trimming.
std::vector<std::string> clean_string_list(std::string_view text) { return split_trimmed(text, '\n'); }

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::int64_t vcpu_count(std::int64_t sockets, std::int64_t cores, std::int64_t threads) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t product = 1;
  for (std::int64_t factor : {sockets, cores, threads}) {
    // With every factor at least 1, overflow can only go upwards, so the maximum is the right
    // limit. 0, 4 and 2 give 8.
    if (factor < 1) factor = 1;
    if (__builtin_mul_overflow(product, factor, &product)) return kMax;
  }
  return product;
}

std::string vcpu_text(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " vCPU" : " vCPUs");
}

std::int64_t percent_of(std::int64_t part, std::int64_t whole) {
  // Converting to double first keeps the multiplication by 100 from overflowing an integer.
  return saturating_integer(std::round(static_cast<double>(part) * 100.0 / static_cast<double>(whole)));
}

std::string memory_subtitle(std::int64_t host_mib, std::int64_t guest_mib) {
  // Also keeps a zero host size from reaching the division in percent_of.
  if (host_mib <= 0) return "How much memory the guest gets.";
  const bool little_left = static_cast<double>(guest_mib) > static_cast<double>(host_mib) * 0.8;
  return format_mib(guest_mib) + " \u00b7 " + std::to_string(percent_of(guest_mib, host_mib)) +
         " % of this computer (" + format_mib(host_mib) + ")" +
         (little_left ? ". That leaves little for Linux and other virtual machines." : ".");
}

}  // namespace cv
