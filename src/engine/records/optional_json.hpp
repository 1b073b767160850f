#pragma once
// A record member that may hold any JSON value (a job's result, a template field's
// default), kept behind a pointer so that a record's header needs only the JSON
// library's forward declarations: the whole library costs every file that includes
// a record several seconds to compile. Reads like std::optional<nlohmann::json>.

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace cv {

class OptionalJson {
 public:
  OptionalJson() noexcept;
  OptionalJson(nlohmann::json value);  // NOLINT: holds it, as an optional would
  OptionalJson(const OptionalJson& other);
  OptionalJson(OptionalJson&& other) noexcept;
  OptionalJson& operator=(const OptionalJson& other);
  OptionalJson& operator=(OptionalJson&& other) noexcept;
  ~OptionalJson();

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const nlohmann::json& operator*() const { return *value_; }
  nlohmann::json& operator*() { return *value_; }
  const nlohmann::json* operator->() const { return value_.get(); }
  nlohmann::json* operator->() { return value_.get(); }

  void reset() noexcept;
  nlohmann::json& emplace();  // holds a JSON null until set

  // Equal when both are empty, or both hold equal values.
  bool operator==(const OptionalJson& other) const;
  bool operator==(const nlohmann::json& value) const;  // holds an equal value

 private:
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace cv
