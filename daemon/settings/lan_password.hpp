#pragma once
// The remote-access password is stored only as `scrypt$15$8$1$<salt>$<key>`
// (N 2^15, r 8, p 1, 16-byte random salt, 32-byte key, base64).

#include <string>
#include <string_view>

#include "engine/result.hpp"

namespace cvd {

cv::Result<std::string, std::string> hash_lan_password(std::string_view password);
bool lan_password_matches(std::string_view password, std::string_view stored_hash);

}  // namespace cvd
