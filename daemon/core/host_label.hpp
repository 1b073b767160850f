#pragma once
// The computer's name on the network: one RFC 1123 label, because it becomes a
// certificate name and the argument of avahi-publish (`<label>.local`).

#include <string>
#include <string_view>

namespace cvd {

// 1-63 ASCII letters, digits and hyphens, not starting or ending with a hyphen.
bool is_host_label(std::string_view text);

// A host name cut to such a label: the part before the first dot, other characters
// turned into hyphens, hyphens at the ends dropped, at most 63 characters, lower-case;
// "corrivan" when nothing is left.
std::string host_label_from(std::string_view host_name);

}  // namespace cvd
