/*
 * Defines the members that need the complete JSON type, which the header only forward-declares.
 * Copies are deep, so two holders never share a value, and a moved-from holder is empty.
 */
#include "engine/records/optional_json.hpp"

#include <nlohmann/json.hpp>

namespace cv {

OptionalJson::OptionalJson() noexcept = default;
// A JSON null passed in is still a held value: has_value() is then true.
OptionalJson::OptionalJson(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
OptionalJson::OptionalJson(const OptionalJson& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
OptionalJson::OptionalJson(OptionalJson&& other) noexcept = default;
OptionalJson& OptionalJson::operator=(const OptionalJson& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
OptionalJson& OptionalJson::operator=(OptionalJson&& other) noexcept = default;
OptionalJson::~OptionalJson() = default;

void OptionalJson::reset() noexcept { value_.reset(); }

nlohmann::json& OptionalJson::emplace() {
  value_ = std::make_unique<nlohmann::json>();
  return *value_;
}

bool OptionalJson::operator==(const OptionalJson& other) const {
  if (!value_ || !other.value_) return !value_ && !other.value_;
  return *value_ == *other.value_;
}

// An empty holder is not equal to a JSON null: with nothing held the answer is false.
bool OptionalJson::operator==(const nlohmann::json& value) const { return value_ && *value_ == value; }

}  // namespace cv
