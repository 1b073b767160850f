#pragma once

namespace cv {

// The program's stylesheet, installed for the whole display at start-up.
extern const char* const kStylesheet;

}  // namespace cv
