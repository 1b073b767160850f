#include "pages/machines/host_facts.hpp"

#include <nlohmann/json.hpp>

#include "engine/records/json_integer.hpp"
#include "format/sizes.hpp"

namespace cv {

namespace {

const nlohmann::json* member(const nlohmann::json& host, const char* key) {
  if (!host.is_object()) return nullptr;
  auto it = host.find(key);
  return it == host.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool accelerated(const nlohmann::json& host) {
  const nlohmann::json* m = member(host, "accelerated_archs");
  return m && m->is_array() && !m->empty();
}

}  // namespace

std::int64_t host_number(const nlohmann::json& host, const char* key) {
  const nlohmann::json* m = member(host, key);
  return m ? json_integer(*m) : 0;
}

std::string host_info_text(const nlohmann::json& host) {
  if (host.is_null()) return {};
  std::vector<std::string> parts;
  if (auto name = text_member(host, "hostname"); name && !name->empty()) parts.push_back(*name);

  const std::string default_id = text_member(host, "default_install").value_or("");
  const nlohmann::json* installs = member(host, "installs");
  if (installs && installs->is_array()) {
    const nlohmann::json* chosen = nullptr;
    for (const auto& install : *installs) {
      if (text_member(install, "id").value_or("") == default_id) {
        chosen = &install;
        break;
      }
    }
    if (!chosen) {
      for (const auto& install : *installs) {
        const nlohmann::json* ok = member(install, "ok");
        if (ok && ok->is_boolean() && ok->get<bool>()) {
          chosen = &install;
          break;
        }
      }
    }
    if (chosen) {
      if (auto version = text_member(*chosen, "version"); version && !version->empty()) {
        parts.push_back("QEMU " + *version);
      }
    }
  }

  if (accelerated(host)) {
    const std::string os = text_member(host, "os").value_or("");
    parts.push_back(os == "macos" ? "HVF" : os == "windows" ? "WHPX" : "KVM");
  } else {
    parts.push_back("TCG");
  }

  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " \u00b7 ";
    out += p;
  }
  return out;
}

std::optional<std::string> host_card_text(const nlohmann::json& host) {
  if (!host.is_object()) return std::nullopt;
  const std::int64_t cpus = host_number(host, "cpus");
  if (cpus <= 0) return std::nullopt;
  return std::to_string(cpus) + " processors \u00b7 " + format_mib(host_number(host, "memory_mib")) +
         " memory \u00b7 " + (accelerated(host) ? "KVM ready" : "no hardware acceleration");
}

bool host_qemu_missing(const nlohmann::json& host) {
  const nlohmann::json* m = member(host, "qemu_missing");
  return m && m->is_boolean() && m->get<bool>();
}

std::string host_qemu_help_url(const nlohmann::json& host) {
  auto url = text_member(host, "qemu_help_url");
  return url && !url->empty() ? *url : std::string(kQemuHelpUrl);
}

std::vector<std::string> host_warnings(const nlohmann::json& host) {
  std::vector<std::string> out;
  const nlohmann::json* m = member(host, "warnings");
  if (!m || !m->is_array()) return out;
  for (const auto& w : *m) {
    if (w.is_string()) out.push_back(w.get<std::string>());
  }
  return out;
}

}  // namespace cv
