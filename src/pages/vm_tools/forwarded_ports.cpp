/*
 * Prepares the text and data of the Forwarded ports card from two sources: the configuration's
 * JSON, read before ports are bound, and the summary's runtime forwards. Addresses and commands
 * build on forward_host, so they share one default host. The signature flattens the card's inputs
 * into one string that can be compared cheaply.
 */
#include "pages/vm_tools/forwarded_ports.hpp"

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"
#include "format/labels.hpp"

namespace cv {

namespace {

// A field the signature keeps apart from its neighbours, whatever it holds.
void add_field(std::string& sig, const std::string& field) {
  // The length prefix keeps field borders unambiguous even if a field holds digits or colons:
  // "ab", "c" gives "2:ab1:c", while "a", "bc" gives "1:a2:bc".
  sig += std::to_string(field.size());
  sig += ':';
  sig += field;
}

}  // namespace

std::vector<ConfiguredForward> configured_forwards(const nlohmann::json& config) {
  std::vector<ConfiguredForward> out;
  for (const auto& nic : json_array_member(config, "nics")) {
    for (const auto& f : json_array_member(nic, "forwards")) {
      ConfiguredForward c;
      c.is_object = f.is_object();
      c.guest_port = json_integer_member(f, "guest_port");
      c.host_port = json_integer_member(f, "host_port");
      c.label = json_text_or_empty(f, "label");
      // Elements that are no object are kept too, so they count in the caption's total.
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string cloud_init_user(const nlohmann::json& config) {
  const nlohmann::json* cloud_init = json_member(config, "cloud_init");
  return (cloud_init ? json_filled_text(*cloud_init, "user") : std::nullopt).value_or("user");
}

std::vector<RuntimeForward> live_forwards(const VmSummary& vm) {
  std::vector<RuntimeForward> out;
  if (!vm.forwards) return out;
  for (const auto& f : *vm.forwards) {
    // A host port of 0 or less has nothing to connect to yet, so the forward is left out.
    if (f.host_port > 0) out.push_back(f);
  }
  return out;
}

std::string forward_host(const RuntimeForward& forward) {
  // An address that is present but empty counts as none.
  if (forward.host_addr && !forward.host_addr->empty()) return *forward.host_addr;
  return "127.0.0.1";
}

std::string forward_address(const RuntimeForward& forward) {
  // A host already in brackets is left alone, so it isn't wrapped twice.
  std::string host = forward_host(forward);
  // "::1:2222" would read as an address with no port; brackets keep them apart.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(forward.host_port);
}

std::string ssh_command(const RuntimeForward& forward, const std::string& user) {
  std::string host = forward_host(forward);
  // The port goes in its own -p argument, so the brackets have no use here: "[::1]" becomes "::1".
  // The size check leaves a bare "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return "ssh -p " + std::to_string(forward.host_port) + " " + user + "@" + host;
}

std::string rdp_command(const std::string& address) { return "xfreerdp /v:" + address; }

std::string rdp_uri(const std::string& address) { return "rdp://" + address; }

std::string configured_forwards_text(const std::vector<ConfiguredForward>& forwards) {
  if (forwards.empty())
    return "No ports are forwarded. Add one in Hardware, under Network, to reach services in the guest.";
  std::string list;
  bool all_fixed = true;
  for (const auto& f : forwards) {
    if (!list.empty()) list += ", ";
    list += port_service_name(f.guest_port, f.label) + " \u2192 " + std::to_string(f.guest_port);
    // One forward without a fixed host port is enough to switch the closing sentence for the whole
    // list. With host ports 2222 and 0, the caption says ports are picked at start.
    if (!f.is_object || f.host_port == 0) all_fixed = false;
  }
  const std::size_t n = forwards.size();
  return std::to_string(n) + " forward" + (n == 1 ? "" : "s") + " set up (" + list + "). " +
         (all_fixed ? "They open when it starts." : "Ports on this computer are picked when it starts.");
}

std::string ports_signature(const std::vector<RuntimeForward>& live, std::size_t configured_count,
                            const std::string& user, const std::string& state) {
  std::string sig;
  for (const auto& f : live) {
    // The marker letter tells an absent value from an empty one: an empty proto gives "p0:", a
    // missing one "-0:".
    sig += f.proto ? "p" : "-";
    add_field(sig, f.proto.value_or(""));
    sig += f.host_addr ? "a" : "-";
    add_field(sig, f.host_addr.value_or(""));
    add_field(sig, std::to_string(f.host_port));
    add_field(sig, std::to_string(f.guest_port));
    sig += f.label ? "l" : "-";
    add_field(sig, f.label.value_or(""));
  }
  // Each live forward starts with "p" or "-", so this bar marks the end of the list whatever its
  // length.
  sig += '|';
  add_field(sig, std::to_string(configured_count));
  add_field(sig, user);
  add_field(sig, state);
  return sig;
}

std::vector<std::string> rdp_client_argv(const std::string& program, const std::string& address) {
  // Each element is one whole argument, so the address needs no shell quoting.
  if (program == "remmina") return {program, "-c", rdp_uri(address)};
  return {program, "/v:" + address};
}

}  // namespace cv
