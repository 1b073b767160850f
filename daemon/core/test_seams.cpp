/*
 * Keeps one process-wide set, built on first use whichever function comes first.
 */
#include "core/test_seams.hpp"

namespace cvd {

namespace {
TestSeams& seams() {
  static TestSeams s;
  return s;
}
}  // namespace

const TestSeams& test_seams() { return seams(); }

void install_test_seams(TestSeams s) { seams() = std::move(s); }

}  // namespace cvd
