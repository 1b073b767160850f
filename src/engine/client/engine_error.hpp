#pragma once
// The one error of every engine call: shown to the user as it stands.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/result.hpp"

namespace cv {

struct EngineError {
  std::string message;
  // The request member the engine blames, when it names one.
  std::optional<std::string> field;
  // HTTP status of the engine's reply; 0 when there was none.
  std::uint16_t status = 0;

  bool operator==(const EngineError&) const = default;
};

// Every engine call returns `Result<T>`: the error type defaults to EngineError.
// (A redeclaration may add a default template argument; this is the only one.)
template <typename T, typename E = EngineError>
class Result;

// The message of a program fault caught around a worker call.
EngineError internal_error(const std::string& what);

}  // namespace cv
