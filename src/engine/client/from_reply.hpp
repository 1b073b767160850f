#pragma once
// Internal: a record reading's failure text becomes an EngineError (no field, status 0).

#include <string>
#include <utility>

#include "engine/client/engine_error.hpp"

namespace cv {

template <typename T>
Result<T> from_reply(Result<T, std::string> r) {
  if (!r.ok()) return make_error(EngineError{std::move(r).error(), std::nullopt, 0});
  return std::move(r).value();
}

}  // namespace cv
