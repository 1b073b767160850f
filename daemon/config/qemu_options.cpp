/*
 * Splits QEMU option text into parts and writes parts back, with doubled commas standing for
 * literal ones. Values are unescaped while splitting and escaped again on joining, so callers
 * handle plain text.
 */
#include "config/qemu_options.hpp"

namespace cvd {

std::vector<QemuOptionPart> parse_qemu_options(const std::string& text, const std::string& implied) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      // Pairs are taken from the left: "a,,,b" gives "a," and "b".
      if (i + 1 < text.size() && text[i + 1] == ',') {
        cur += ',';
        ++i;
        continue;
      }
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += text[i];
  }
  parts.push_back(cur);
  std::vector<QemuOptionPart> out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    // Only the first '=' separates, so "file=a=b" has the value "a=b".
    auto eq = p.find('=');
    if (eq == std::string::npos) {
      if (k == 0 && !implied.empty()) out.push_back({implied, p, true});
      else out.push_back({p, "", true});
    } else {
      out.push_back({p.substr(0, eq), p.substr(eq + 1), false});
    }
  }
  return out;
}

std::string join_qemu_options(const std::vector<QemuOptionPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    const std::string escaped = qemu_opt_value(p.value);
    // A bare part with a value came from the implied key, so only its value is written: "q35", not
    // "type=q35".
    out += p.bare ? (p.value.empty() ? p.key : escaped) : p.key + "=" + escaped;
  }
  return out;
}

std::string qemu_opt_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::optional<std::string> qemu_option(const std::string& text, const std::string& key) {
  // With no implied key, a leading bare word can't match.
  for (const auto& p : parse_qemu_options(text, ""))
    if (!p.bare && p.key == key) return p.value;
  return std::nullopt;
}

}  // namespace cvd
