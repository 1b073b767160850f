#pragma once
// The contents of engine.json: where the engine listens, its token and pid.
// The token is a secret: never log or show a Handoff.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/read_error.hpp"

namespace cv {

struct Handoff {
  std::string url;
  std::string token;
  std::int32_t pid = 0;  // signed 32-bit: a larger number makes the file unreadable

  bool operator==(const Handoff&) const = default;
};

ReadResult<Handoff> handoff_from_text(std::string_view text);
ReadResult<Handoff> handoff_from_value(nlohmann::json value);

void to_json(nlohmann::json& out, const Handoff& handoff);
std::string to_json_text(const Handoff& handoff);

}  // namespace cv
