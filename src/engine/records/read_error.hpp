#pragma once
// The one error value of every record reader. On the text road the message
// already ends with " at line L column C"; the position is also kept apart.

#include <cstddef>
#include <string>

#include "engine/result.hpp"

namespace cv {

struct ReadError {
  std::string message;
  std::size_t line = 0;    // from 1 on the text road; 0 on the value road
  std::size_t column = 0;  // of the last character read in that line

  bool has_position() const { return line != 0; }
  bool operator==(const ReadError&) const = default;
};

template <typename T>
using ReadResult = Result<T, ReadError>;

}  // namespace cv
